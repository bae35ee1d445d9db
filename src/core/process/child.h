#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/process/fd.h"
#include "core/result.h"

namespace tq::process {

// Where one of a child's standard streams goes.
enum class Stream { Null, Pipe };

// Whom the child belongs to: a process group of its own (so that ending it reaches
// whatever it started; on Windows a new process group held in a job object), a session
// of its own (so that it outlives the group that started it; on Windows detached, in a
// new process group), or this program's group.
enum class Group { Own, Session, Inherited };

// A program to start, and what it is given. Every child starts with default signal
// handling and nothing blocked, whatever this program ignores (SIGPIPE) or blocks on the
// spawning thread, and with no descriptor of this program but its standard streams.
struct ChildCommand {
    // A path runs that file; a bare name is looked up by the system in the inherited PATH.
    std::filesystem::path program;
    std::vector<std::string> args;
    // Set over the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // The working folder; this program's own when not set.
    std::optional<std::filesystem::path> folder;
    Group group = Group::Own;
    Stream input = Stream::Null;
    // When set, standard input reads this descriptor instead (the caller keeps owning it).
    std::optional<int> input_descriptor;
    Stream output = Stream::Pipe;
    Stream error = Stream::Pipe;
    // For a child whose whole tree ends with it (an agent): its environment carries a
    // mark that everything it starts inherits, so that a descendant that left its
    // process group and lost its parent (a server started with setsid, a daemon) is still
    // found when the tree ends. On Windows the job object holds the tree instead.
    bool mark_tree = false;

    ChildCommand& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
    ChildCommand& set_env(std::string name, std::string value);
};

// The exit code of a wait status: 128 + the signal for a killed child.
[[nodiscard]] int exit_code_of(int status);

// A started process as its backend keeps it (platform/<os>/child_process.cpp). Each
// backend uses the fields it needs: on Windows the process and job handles, on Linux a
// process descriptor (once the child is shared) and the mark its tree carries.
struct Process {
    pid_t pid = -1;
    // Leads a process group of its own (on Windows: a job holds its tree).
    bool leads_group = false;
    // Waited for, or nothing is left to wait for: its id may be reused from now on.
    bool reaped = false;
    void* handle = nullptr;
    void* job = nullptr;
    int descriptor = -1;
    // The environment entry ("NAME=value") its tree carries, when it is marked.
    std::string tree_mark;
};

// A started child process. A child still running when the object goes away is killed
// (with its group when it leads one) and reaped: no zombie outlives its owner.
class Child {
public:
    [[nodiscard]] static Result<Child> spawn(const ChildCommand& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return m_process.pid; }
    // Pipe ends for the parent; -1 when that stream is not a pipe or was closed.
    [[nodiscard]] int input() const { return m_input.get(); }
    [[nodiscard]] int output() const { return m_output.get(); }
    [[nodiscard]] int error() const { return m_error.get(); }
    void close_input() { m_input.reset(); }
    void close_output() { m_output.reset(); }
    void close_error() { m_error.reset(); }
    [[nodiscard]] UniqueFd take_input() { return std::move(m_input); }
    [[nodiscard]] UniqueFd take_output() { return std::move(m_output); }
    [[nodiscard]] UniqueFd take_error() { return std::move(m_error); }

    // The exit code once the child has ended.
    [[nodiscard]] Result<std::optional<int>> try_wait();
    [[nodiscard]] Result<int> wait();
    // Waits until the child ends or the deadline passes (nothing then), checking every
    // `poll_every`.
    [[nodiscard]] Result<std::optional<int>> wait_until(std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::milliseconds poll_every);
    // Kills the child's whole process group (on Windows its job), then the child, and
    // reaps it.
    void kill();
    // Lets the child run on by itself: a background thread reaps it when it ends, so it
    // never lingers as a zombie while this program lives.
    void reap_in_background();
    // Hands the process over to the caller, who from now on reaps it.
    [[nodiscard]] pid_t release();

private:
    friend class SharedChild;
    Child() = default;
    void end();
    [[nodiscard]] Result<std::optional<int>> reap(bool block);

    Process m_process;
    std::optional<int> m_code;
    UniqueFd m_input;
    UniqueFd m_output;
    UniqueFd m_error;
};

// A child leading its own group, shared by whoever ends it and the thread that waits for
// its end. Only this object reaps the process, under its mutex, so the process id (and
// the group id, which equals it) cannot be reused while it is not reaped.
class SharedChild {
public:
    explicit SharedChild(Child child);
    SharedChild(const SharedChild&) = delete;
    SharedChild& operator=(const SharedChild&) = delete;
    ~SharedChild();

    [[nodiscard]] pid_t pid() const { return m_process.pid; }

    // Kills everything the child started, then the child, and waits for it: on Linux
    // every descendant, also those in a process group or session of their own, and those
    // whose parent already ended when the tree is marked. On Windows: `taskkill /T /F
    // /PID <pid>`, then the job holding the tree, then the child.
    void end_tree();

    // Waits until the child has ended, without holding the mutex during the wait so that
    // `end_tree` can still kill it, then reaps it. The exit code, or nothing when the
    // child was ended by a signal or could not be waited for.
    [[nodiscard]] std::optional<int> wait_for_exit();

private:
    void reap_locked(bool block);

    std::mutex m_mutex;
    Process m_process;
    std::optional<int> m_code;
};

} // namespace tq::process
