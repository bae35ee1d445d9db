#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/result.h"

namespace tq::acp {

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

// The operating system's text for an error number.
[[nodiscard]] std::string os_error_text(int error);

// Writes every byte, retrying short writes. A reader that has gone gives the error
// "Broken pipe" instead of ending the host through SIGPIPE.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// A freshly started agent: its process id and the host's ends of its three pipes.
struct StartedAgent {
    pid_t pid = -1;
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
};

// Starts `program` with `args` in `folder`, with the host's environment except that
// PATH is `path_value`. The agent leads a new process group, so that ending it can
// reach every process it started. The error is the operating system's text.
[[nodiscard]] Result<StartedAgent> start_agent(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& folder,
                                               const std::string& path_value);

// An agent's process, shared by the command that stops it and the thread that sees
// its output end. Only this object reaps the process, under its mutex, so the process
// id (and the group id, which equals it) cannot be reused while it is not reaped.
class AgentChild {
public:
    explicit AgentChild(pid_t pid);
    AgentChild(const AgentChild&) = delete;
    AgentChild& operator=(const AgentChild&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Kills the agent's whole process group, then the agent, and waits for it.
    void end_tree();

    // Waits until the agent has ended, without holding the mutex during the wait so
    // that a stop can still kill it, then reaps it. The exit code, or nothing when the
    // agent was ended by a signal or could not be waited for.
    [[nodiscard]] std::optional<int> wait_for_exit();

private:
    void reap_locked(int flags);

    std::mutex m_mutex;
    pid_t m_pid;
    UniqueFd m_pidfd;
    bool m_reaped = false;
    std::optional<int> m_code;
};

} // namespace tq::acp
