#pragma once

#include <filesystem>
#include <sys/stat.h>

#include "support/temp_home.h"

namespace tq::test {

// A private runtime folder (XDG_RUNTIME_DIR) for one test, so that parallel runs never
// share the local connector's socket.
class RuntimeDir {
public:
    RuntimeDir() : m_path(make_temp_dir("tq-run-")), m_env("XDG_RUNTIME_DIR", m_path.string()) {
        ::chmod(m_path.c_str(), 0700);
    }
    ~RuntimeDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    ScopedEnv m_env;
};

} // namespace tq::test
