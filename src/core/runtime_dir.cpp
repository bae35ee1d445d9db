#include "core/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/os_error.h"

namespace tq::paths {
namespace {

// lstat rather than stat, so a symbolic link to a folder fails the check instead of being
// followed.
bool private_folder(const std::filesystem::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 0777) == 0700;
}

} // namespace

Result<std::filesystem::path> runtime_dir() {
    // Only an absolute path is considered; a relative or empty value falls through to the
    // fallback.
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && *value == '/') {
        if (private_folder(value)) return std::filesystem::path(value);
    }
    std::filesystem::path fallback =
        std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
    // An existing folder is accepted here, and the ownership and mode check below decides whether
    // it is used.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + fallback.string() + ": " + os_error_text(errno));
    }
    if (!private_folder(fallback)) {
        return fail(fallback.string() + " is not a private folder of this user");
    }
    return fallback;
}

} // namespace tq::paths
