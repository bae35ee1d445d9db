// Captured and streamed runs on Windows. Anonymous pipes cannot be polled, so each pipe
// gets a thread of its own that drains it while the child runs.
#include <io.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/os_error.h"
#include "core/process/run.h"

namespace tq::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 65536;
constexpr std::size_t stream_chunk = 8192;
// A line longer than this is cut while it streams (as on Linux).
constexpr std::size_t max_streamed_line = 1 << 20;

// What the drain threads of one run collect; shared with them, because a thread whose
// pipe a grandchild keeps open may outlive the run.
struct Drained {
    std::mutex mutex;
    std::string output;
    std::string error;
    int open_readers = 0;
    std::optional<std::string> write_error;
    bool writing = false;
};

void drain(UniqueFd fd, std::shared_ptr<Drained> drained, std::string Drained::*into) {
    std::array<char, read_chunk> buffer;
    for (;;) {
        int got = ::_read(fd.get(), buffer.data(), static_cast<unsigned int>(buffer.size()));
        if (got <= 0) break;
        std::lock_guard lock(drained->mutex);
        ((*drained).*into).append(buffer.data(), static_cast<std::size_t>(got));
    }
    std::lock_guard lock(drained->mutex);
    --drained->open_readers;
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
    for (;;) {
        int got = ::_read(fd, buffer.data(), static_cast<unsigned int>(buffer.size()));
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

    auto drained = std::make_shared<Drained>();
    try {
        if (child.output() >= 0) {
            ++drained->open_readers;
            std::thread(drain, child.take_output(), drained, &Drained::output).detach();
        }
        if (child.error() >= 0) {
            ++drained->open_readers;
            std::thread(drain, child.take_error(), drained, &Drained::error).detach();
        }
        if (child.input() >= 0) {
            if (!input || input->empty()) {
                child.close_input();
            } else {
                drained->writing = true;
                std::thread([fd = child.take_input(), bytes = *input, drained]() mutable {
                    auto written = write_all(fd.get(), bytes);
                    fd.reset();
                    std::lock_guard lock(drained->mutex);
                    if (!written) drained->write_error = written.error();
                    drained->writing = false;
                }).detach();
            }
        }
    } catch (const std::system_error& error) {
        child.kill();
        return fail(error.what());
    }

    std::optional<int> exit_code;
    Captured captured;
    for (;;) {
        {
            std::lock_guard lock(drained->mutex);
            if (drained->write_error) {
                std::string text = *drained->write_error;
                child.kill();
                return fail(text);
            }
            if (exit_code && drained->open_readers == 0) break;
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
        if (exit_code && past_limit) break;
        {
            std::lock_guard lock(drained->mutex);
            if (exit_code && drained->open_readers == 0) break;
        }
        std::this_thread::sleep_for(limits.poll_every);
    }
    std::lock_guard lock(drained->mutex);
    captured.output = drained->output;
    captured.error = drained->error;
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
