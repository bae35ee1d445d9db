/*
 * Finds the person's home, config and data folders from the XDG variables, falling back to HOME
 * and then to the passwd entry, and finds the running executable through /proc. Each folder lookup
 * returns nullopt when no source gives a usable path, so callers decide what to do without that
 * folder.
 */
#include "core/paths.h"

#include "core/os_error.h"

#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tq::paths {
namespace {

// Unset, empty and relative values all count as absent, so a result never depends on the working
// directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

} // namespace

std::optional<std::filesystem::path> home() {
    if (auto from_env = absolute_env("HOME")) return from_env;
    // getpwuid_r writes the entry's strings into this buffer. When the buffer is too small, the
    // call fails and home gives nullopt.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_home() {
    if (auto from_env = absolute_env("XDG_CONFIG_HOME")) return from_env;
    if (auto base = home()) return *base / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data() {
    if (auto from_env = absolute_env("XDG_DATA_HOME")) return *from_env / identifier;
    if (auto base = home()) return *base / ".local" / "share" / identifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_config() {
    // Unlike app_data, there is no separate fallback here: config_home already falls back to
    // ~/.config.
    if (auto base = config_home()) return *base / identifier;
    return std::nullopt;
}

Result<std::filesystem::path> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(os_error_text(error.value()));
    // Once an update has put a new file in the program's place, the kernel names the
    // running one "<path> (deleted)"; restarts and registrations want the new file.
    constexpr std::string_view replaced = " (deleted)";
    const std::string text = path.string();
    // The suffix is stripped only when no file of that literal name exists, so a real file whose
    // name ends in " (deleted)" is kept.
    if (text.ends_with(replaced) && !std::filesystem::exists(path, error)) {
        return std::filesystem::path(text.substr(0, text.size() - replaced.size()));
    }
    return path;
}

} // namespace tq::paths
