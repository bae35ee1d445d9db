#pragma once

#include <span>
#include <string_view>

#include "core/result.h"

namespace tq::process {

// An owned file descriptor, closed when the object goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Both ends of a pipe, close-on-exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

[[nodiscard]] Result<Pipe> open_pipe();

// Writes every byte, retrying short writes. A reader that has gone gives the error
// "Broken pipe" instead of ending the program through SIGPIPE.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// One write that, like `write_all`, turns a gone reader into EPIPE instead of SIGPIPE.
[[nodiscard]] long write_some(int fd, std::string_view bytes);

// One read into `buffer`: the number of bytes, 0 at the end of the stream, or -1 on an
// error (errno says which). An interrupted read is tried again.
[[nodiscard]] long read_some(int fd, std::span<char> buffer);

void set_nonblocking(int fd);

} // namespace tq::process
