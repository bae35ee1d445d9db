// Descriptors on Windows: the C runtime's descriptors, each wrapping a HANDLE, so that
// the process interface is the same as on Linux.
#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <utility>

#include "core/os_error.h"
#include "core/process/fd.h"
#include "platform/windows/wide.h"

namespace tq::process {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() { return std::exchange(m_fd, -1); }

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::_close(m_fd);
    m_fd = fd;
}

Result<Pipe> open_pipe() {
    // Not inheritable: a child gets exactly the ends it is handed, nothing of another
    // child started at the same moment.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return fail(windows::last_error_text());
    Pipe pipe;
    pipe.read.reset(_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_BINARY | _O_RDONLY));
    pipe.write.reset(_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY | _O_WRONLY));
    if (!pipe.read.valid() || !pipe.write.valid()) {
        if (!pipe.read.valid()) CloseHandle(read_end);
        if (!pipe.write.valid()) CloseHandle(write_end);
        return fail(os_error_text(errno));
    }
    return pipe;
}

long write_some(int fd, std::string_view bytes) {
    auto wanted = static_cast<unsigned int>(std::min<std::size_t>(bytes.size(), 1u << 30));
    return ::_write(fd, bytes.data(), wanted);
}

long read_some(int fd, std::span<char> buffer) {
    auto wanted = static_cast<unsigned int>(std::min<std::size_t>(buffer.size(), 1u << 30));
    for (;;) {
        const int got = ::_read(fd, buffer.data(), wanted);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        long written = write_some(fd, bytes);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (written == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

} // namespace tq::process
