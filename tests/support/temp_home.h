#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tq::test {

// A fresh folder that stands in for the person's home for one test: HOME, the XDG
// folders and the runtime folder (XDG_RUNTIME_DIR, mode 0700) point into it while the
// object lives, and it is removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A new empty folder under the system's temporary folder.
[[nodiscard]] std::filesystem::path make_temp_dir(const std::string& prefix = "tq-test-");

// Path of a program built into the build folder (the main executable, test tools).
[[nodiscard]] std::filesystem::path built_program(const std::string& name);

} // namespace tq::test
