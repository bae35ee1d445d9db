#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tq::local_engine {

// Where one of a child's standard streams goes.
enum class Stream { Null, Pipe };

// A program to start, and what it is given.
struct ChildCommand {
    // A path runs that file; a bare name is looked up by the system in the inherited PATH.
    std::filesystem::path program;
    std::vector<std::string> args;
    // Set over the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    Stream input = Stream::Null;
    // When set, standard input reads this descriptor instead (the caller keeps owning it).
    std::optional<int> input_descriptor;
    Stream output = Stream::Pipe;
    Stream error = Stream::Pipe;

    ChildCommand& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
    ChildCommand& set_env(std::string name, std::string value);
};

// A started child process. Each child leads its own process group so that ending it on a
// deadline also ends whatever it started (a shell's `sleep`, ssh behind `limactl shell`),
// and nothing is left holding its pipes. A child still running when the object goes
// away is killed and reaped: no zombie outlives its owner.
class Child {
public:
    [[nodiscard]] static Result<Child> spawn(const ChildCommand& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // Pipe ends for the parent; -1 when that stream is not a pipe or was closed.
    [[nodiscard]] int input() const { return m_input; }
    [[nodiscard]] int output() const { return m_output; }
    [[nodiscard]] int error() const { return m_error; }
    void close_input();
    void close_output();
    void close_error();

    // The exit code once the child has ended (128 + the signal for a killed child).
    [[nodiscard]] Result<std::optional<int>> try_wait();
    [[nodiscard]] Result<int> wait();
    // Kills the child's whole process group and reaps the child.
    void kill();

private:
    Child() = default;
    void release();

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_input = -1;
    int m_output = -1;
    int m_error = -1;
};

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

// Runs the command to its end with standard output and standard error captured (as
// bytes), writing `input` to its standard input first when given. Both pipes are drained
// while the child runs, so a child writing more than a pipe holds never stalls. Past the
// time limit the child's process group is killed and the result says `timed_out`.
// Fails with the system's text when the child cannot start or its input cannot be written.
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

// The system's text for an errno value.
[[nodiscard]] std::string system_error_text(int error_number);

} // namespace tq::local_engine
