/*
 * Owned descriptors, pipes, and single reads and writes for talking to child processes. Writes go
 * through without_sigpipe, which blocks SIGPIPE on the calling thread only while the write runs
 * and consumes the signal the write raised. A reader that has gone away therefore shows up as
 * EPIPE. Reads retry on EINTR, and errno carries the cause of any failure back to callers.
 */
#include "core/process/fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "core/os_error.h"

namespace tq::process {
namespace {

// Runs `write` with SIGPIPE blocked on this thread, and takes back a SIGPIPE that the
// write itself raised, so that the rest of the process keeps its own handling.
template <typename Write>
auto without_sigpipe(Write write) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    // A SIGPIPE that was already pending before the write belongs to something else, so it stays
    // pending.
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    auto outcome = write();
    const int saved = errno;
    // EPIPE means the write itself raised SIGPIPE. A zero timeout takes it off the pending set, so
    // restoring the mask below does not deliver it.
    if (saved == EPIPE && !already_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // sigtimedwait may overwrite errno, and callers such as run_captured read the write's own
    // errno after this returns.
    errno = saved;
    return outcome;
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // A self-move does nothing; otherwise this closes its own descriptor before taking the
    // other's.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

Result<Pipe> open_pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program this process later execs.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> write_all(int fd, std::string_view bytes) {
    const int error = without_sigpipe([&] {
        errno = 0;
        while (!bytes.empty()) {
            ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        errno = 0;
        return 0;
    });
    if (error != 0) return fail(os_error_text(error));
    return {};
}

long write_some(int fd, std::string_view bytes) {
    return without_sigpipe([&] {
        errno = 0;
        return static_cast<long>(::write(fd, bytes.data(), bytes.size()));
    });
}

long read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace tq::process
