#include "core/files.h"
#include "core/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tq::files {
namespace {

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
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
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
