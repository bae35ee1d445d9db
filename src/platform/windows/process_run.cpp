// Captured runs on Windows. Anonymous pipes cannot be polled, so each pipe gets a thread
// of its own that drains it while the child runs.
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/os_error.h"
#include "core/process/fd.h"
#include "core/process/run.h"
#include "core/try.h"

namespace tq::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 65536;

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
        const long got = read_some(fd.get(), buffer);
        if (got <= 0) break;
        std::lock_guard lock(drained->mutex);
        ((*drained).*into).append(buffer.data(), static_cast<std::size_t>(got));
    }
    std::lock_guard lock(drained->mutex);
    --drained->open_readers;
}

} // namespace

Result<Captured> run_captured(ChildCommand command, const std::optional<std::string>& input, CaptureLimits limits) {
    if (input) {
        command.input = Stream::Pipe;
        command.input_descriptor.reset();
    }
    const auto started = Clock::now();
    auto spawned = TRY(Child::spawn(command));
    Child& child = spawned;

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

} // namespace tq::process
