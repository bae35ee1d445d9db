#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/child.h"
#include "core/result.h"

namespace tq::process {

// The end of a captured run.
struct Captured {
    bool timed_out = false;
    int exit_code = -1;
    std::string output;
    std::string error;
};

// How a captured run is watched: an optional time limit from the start, and how often
// the child is checked for its end.
struct CaptureLimits {
    std::optional<std::chrono::milliseconds> time_limit;
    std::chrono::milliseconds poll_every{30};
};

// Runs the command to its end with its piped standard output and standard error
// captured (as bytes), writing `input` to its standard input first when given. Both
// pipes are drained while the child runs, so a child writing more than a pipe holds
// never stalls. Past the time limit the child's process group is killed and the result
// says `timed_out`. Fails with the system's text when the child cannot start or its
// input cannot be written.
[[nodiscard]] Result<Captured> run_captured(ChildCommand command, const std::optional<std::string>& input,
                                            CaptureLimits limits);

// Runs the command with two reader threads, one per output pipe, that hand every line
// (line feed and a trailing carriage return removed, raw bytes) to `on_line` as it
// arrives; `on_line` is called from both threads. Waits for the child without a limit
// and returns its exit code.
[[nodiscard]] Result<int> run_streaming(const ChildCommand& command,
                                        const std::function<void(std::string_view line)>& on_line);

// The last lines of a stream, shared between reader threads.
class LineTail {
public:
    explicit LineTail(std::size_t capacity) : m_capacity(capacity) {}

    void push(std::string line);
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] bool empty() const;
    // The lines joined with line feeds.
    [[nodiscard]] std::string joined() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
    std::size_t m_capacity;
};

} // namespace tq::process
