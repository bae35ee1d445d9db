/*
 * TempHome and ScopedEnv record each variable's prior value, or its absence, before overwriting
 * it. Their destructors restore exactly that state through put, which unsets a variable that was
 * absent.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace tq::test {
namespace {

std::optional<std::string> current(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

} // namespace

std::filesystem::path make_temp_dir(const std::string& prefix) {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700. On
    // failure this throws rather than return a path that doesn't exist.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

TempHome::TempHome() : m_path(make_temp_dir("tq-home-")) {
    const std::map<std::string, std::filesystem::path> values = {
        {"HOME", m_path},
        {"XDG_CONFIG_HOME", m_path / ".config"},
        {"XDG_DATA_HOME", m_path / ".local" / "share"},
    };
    for (const auto& [name, value] : values) {
        m_saved[name] = current(name);
        put(name, value.string());
    }
    // Sockets and locks of the program (single instance, local connector) live here,
    // so that programs started by parallel tests never meet.
    std::filesystem::create_directory(m_path / "run");
    // owner_all is mode 0700, the mode a per-user runtime folder is expected to have.
    std::filesystem::permissions(m_path / "run", std::filesystem::perms::owner_all);
    m_saved["XDG_RUNTIME_DIR"] = current("XDG_RUNTIME_DIR");
    put("XDG_RUNTIME_DIR", (m_path / "run").string());
}

// The variables are restored before the folder is removed, so nothing later resolves HOME into a
// deleted path.
TempHome::~TempHome() {
    for (const auto& [name, value] : m_saved) put(name, value);
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : m_name(std::move(name)), m_old(current(m_name)) {
    put(m_name, value);
}

ScopedEnv::~ScopedEnv() { put(m_name, m_old); }

std::filesystem::path built_program(const std::string& name) {
    return std::filesystem::path(TQ_BINARY_DIR) / name;
}

} // namespace tq::test
