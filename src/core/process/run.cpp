/*
 * Runs a child to its end on one thread, multiplexing its output, error and input pipes with poll.
 * Each pass polls only the pipes still open, drains the readable ones into the result and sends
 * more input. It then checks without blocking whether the child ended and whether the time limit
 * passed. The loop stops once the child ended and every pipe is closed, or when the time limit
 * cuts it short.
 */
#include "core/process/run.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/os_error.h"
#include "core/try.h"

namespace tq::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 65536;

/// Reads everything there is now (the descriptor is non-blocking); false at end of
// stream or on an error other than EINTR/EAGAIN.
bool read_available(int fd, std::string& into) {
    std::array<char, read_chunk> buffer;
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        // End of stream: the caller closes this pipe so that it is no longer polled.
        if (got == 0) return false;
        if (errno == EINTR) continue;
        // EAGAIN only means the pipe is empty for now; any other error also makes the caller drop
        // the pipe.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

} // namespace

Result<Captured> run_captured(ChildCommand command, const std::optional<std::string>& input, CaptureLimits limits) {
    // Given input always goes through a pipe, overriding a descriptor set in the command.
    if (input) {
        command.input = Stream::Pipe;
        command.input_descriptor.reset();
    }
    const auto started = Clock::now();
    auto spawned = TRY(Child::spawn(command));
    Child& child = spawned;

    Captured captured;
    std::size_t written = 0;
    if (child.input() >= 0) {
        // With no input, closing the pipe at once gives the child end of file instead of leaving
        // it waiting.
        if (!input || input->empty()) child.close_input();
        else set_nonblocking(child.input());
    }
    if (child.output() >= 0) set_nonblocking(child.output());
    if (child.error() >= 0) set_nonblocking(child.error());

    std::optional<int> exit_code;
    while (true) {
        std::array<pollfd, 3> watched{};
        nfds_t count = 0;
        if (child.output() >= 0) watched[count++] = {child.output(), POLLIN, 0};
        if (child.error() >= 0) watched[count++] = {child.error(), POLLIN, 0};
        if (child.input() >= 0) watched[count++] = {child.input(), POLLOUT, 0};
        // Pipes still open after the child ended keep the loop draining them.
        if (exit_code && count == 0) break;

        // The poll timeout doubles as the interval for checking the child's end; an interrupted
        // poll just starts the next pass.
        int ready = ::poll(watched.data(), count, static_cast<int>(limits.poll_every.count()));
        if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (watched[i].revents == 0) continue;
            int fd = watched[i].fd;
            if (fd == child.output()) {
                if (!read_available(fd, captured.output)) child.close_output();
            } else if (fd == child.error()) {
                if (!read_available(fd, captured.error)) child.close_error();
            } else if (fd == child.input()) {
                // Sends the unsent remainder; a partial write advances `written`, and the rest
                // follows on later passes.
                long sent = write_some(fd, std::string_view(*input).substr(written));
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    std::string text = os_error_text(errno);
                    child.kill();
                    return fail(text);
                }
                if (sent > 0) written += static_cast<std::size_t>(sent);
                // Closing after the last byte gives the child end of file on its input.
                if (written == input->size()) child.close_input();
            }
        }

        if (!exit_code) {
            auto ended = TRY(child.try_wait());
            exit_code = ended;
        }
        const bool past_limit = limits.time_limit && Clock::now() - started > *limits.time_limit;
        if (!exit_code && past_limit) {
            child.kill();
            captured.timed_out = true;
            return captured;
        }
        // Something the child started may hold its pipes open after it ended; within a
        // time limit, what arrived by then is the output.
        if (exit_code && past_limit) {
            if (child.output() >= 0) (void)read_available(child.output(), captured.output);
            if (child.error() >= 0) (void)read_available(child.error(), captured.error);
            break;
        }
    }
    // Both breaks are reached only with exit_code set.
    captured.exit_code = *exit_code;
    return captured;
}

} // namespace tq::process
