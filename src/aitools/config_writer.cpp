#include "aitools/config_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/os_error.h"

namespace tq::aitools {
namespace {

Error system_error(int error) { return fail(os_error_text(error)); }

Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return system_error(errno);
    return {};
}

} // namespace

std::filesystem::path backup_path(const std::filesystem::path& path) {
    return path.parent_path() / (path.filename().string() + ".bak");
}

Result<void> keep_backup(const std::filesystem::path& path, const std::filesystem::path& backup) {
    // Read whole, then written like the configuration itself: a copy made in place
    // would destroy the previous backup when the disk is full or the program dies
    // halfway.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return system_error(error);
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return system_error(error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The backup is as private as the file it keeps: configurations hold other tools'
    // keys.
    return files::replace_file(backup, bytes, info.st_mode & 0777);
}

Result<void> write_atomically(const std::filesystem::path& path, std::string_view text) {
    std::error_code error;
    std::filesystem::path target = path;
    if (std::filesystem::exists(path, error)) {
        target = std::filesystem::canonical(path, error);
        if (error) return fail(error.message());
    }
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return fail(error.message());

    const std::filesystem::path temporary = target.parent_path() / ("." + target.filename().string() + ".tessavel-tmp");
    // An older temporary file is replaced, whatever it was (even a link).
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return system_error(errno);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    auto written = write_all(fd, text);
    struct stat info{};
    if (written && ::stat(target.c_str(), &info) == 0) {
        // Keeping the old permissions is a courtesy; the write does not depend on it.
        (void)::fchmod(fd, info.st_mode & 07777);
    }
    if (::close(fd) != 0 && written) written = system_error(errno);
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temporary.c_str());
        return system_error(rename_error);
    }
    return {};
}

} // namespace tq::aitools
