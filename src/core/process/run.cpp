#include "core/process/run.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/os_error.h"

namespace tq::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 65536;
constexpr std::size_t stream_chunk = 8192;
// A line longer than this is cut while it streams: it would be shortened to a few
// hundred characters anyway, and a flood without line feeds must not grow without bound.
constexpr std::size_t max_streamed_line = 1 << 20;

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
        if (got == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    std::array<char, stream_chunk> buffer;
    std::string pending;
    bool cut = false;
    auto finish_line = [&] {
        std::string_view line = pending;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
        pending.clear();
        cut = false;
    };
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            auto feed = chunk.find('\n');
            auto piece = chunk.substr(0, feed);
            if (!cut) {
                auto room = max_streamed_line - pending.size();
                pending.append(piece.substr(0, room));
                cut = piece.size() > room;
            }
            if (feed == std::string_view::npos) break;
            finish_line();
            chunk.remove_prefix(feed + 1);
        }
    }
    if (!pending.empty()) finish_line();
}

} // namespace

Result<Captured> run_captured(ChildCommand command, const std::optional<std::string>& input, CaptureLimits limits) {
    if (input) {
        command.input = Stream::Pipe;
        command.input_descriptor.reset();
    }
    const auto started = Clock::now();
    auto spawned = Child::spawn(command);
    if (!spawned) return fail(spawned.error());
    Child& child = *spawned;

    Captured captured;
    std::size_t written = 0;
    if (child.input() >= 0) {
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
        if (exit_code && count == 0) break;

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
                long sent = write_some(fd, std::string_view(*input).substr(written));
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    std::string text = os_error_text(errno);
                    child.kill();
                    return fail(text);
                }
                if (sent > 0) written += static_cast<std::size_t>(sent);
                if (written == input->size()) child.close_input();
            }
        }

        if (!exit_code) {
            auto ended = child.try_wait();
            if (!ended) return fail(ended.error());
            exit_code = *ended;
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
    captured.exit_code = *exit_code;
    return captured;
}

Result<int> run_streaming(const ChildCommand& command, const std::function<void(std::string_view line)>& on_line) {
    ChildCommand piped = command;
    piped.output = Stream::Pipe;
    piped.error = Stream::Pipe;
    auto spawned = Child::spawn(piped);
    if (!spawned) return fail(spawned.error());
    Child& child = *spawned;

    std::vector<std::thread> readers;
    try {
        for (int fd : {child.output(), child.error()}) readers.emplace_back([fd, &on_line] { read_lines(fd, on_line); });
    } catch (const std::system_error& error) {
        child.kill();
        for (auto& reader : readers) reader.join();
        return fail(error.what());
    }
    auto exit_code = child.wait();
    for (auto& reader : readers) reader.join();
    return exit_code;
}

} // namespace tq::process
