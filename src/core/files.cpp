#include "core/files.h"
#include "core/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tq::files {
namespace {

// The process's file mode creation mask, read without changing it: setting it to look
// would briefly give files other threads create in that moment the wrong mode.
mode_t current_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    return 022; // the usual mask, for a system without the field
}

} // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    std::string temporary = path.string() + ".partXXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return fail(os_error_text(errno));
    if (!mode) {
        struct stat existing{};
        if (::stat(path.c_str(), &existing) == 0) {
            mode = existing.st_mode & 07777;
        } else {
            mode = 0666 & ~current_umask();
        }
    }
    int error = ::fchmod(fd, *mode) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (error == 0 && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return fail(os_error_text(error));
    }
    return {};
}

} // namespace tq::files
