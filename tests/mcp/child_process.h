/*
 * Starts a program with posix_spawn, wiring its standard input and output to pipes this object
 * owns and its standard error to a file. A test writes to the input, may close it to signal end of
 * input, reads output line by line with a deadline, waits for the exit status, and can read the
 * error file afterwards. A status cached by wait keeps the process from being reaped twice; the
 * destructor closes the input, kills and reaps a process not yet waited for, then closes the
 * output. Copying is deleted because the object owns descriptors and a pid.
 */
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace tq::test {

// A program run by a test: its standard input and output are pipes held here, its
// standard error goes to a file the test can read. Killed and reaped when dropped.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file = "/dev/null")
        : m_stderr_file(stderr_file) {
        int input[2];
        int output[2];
        ::pipe2(input, O_CLOEXEC);
        ::pipe2(output, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the target descriptor, so standard input and output survive
        // the exec while the original O_CLOEXEC pipe ends close in the child.
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        // posix_spawn wants non-const char pointers; the strings in argv outlive the call.
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a path; on failure m_pid is -1 and
        // the pipes are still kept.
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // The parent keeps only the write end of the input and the read end of the output, so each
        // side sees end of file once the other closes its end.
        m_input = input[1];
        m_output = output[0];
    }

    ~ChildProcess() {
        close_input();
        // A process already reaped is not signalled again.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            (void)wait();
        }
        if (m_output >= 0) ::close(m_output);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Partial writes are resumed and EINTR retried; any other failure, such as a closed pipe, ends
    // the write silently.
    void write(std::string_view text) {
        while (!text.empty()) {
            ssize_t written = ::write(m_input, text.data(), text.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    void close_input() {
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
    }

    // The next line of standard output (without its line feed), or nothing when none
    // arrives in time or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Lines already buffered are returned before the pipe is polled again.
            auto end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{m_output, POLLIN, 0};
            // A poll that times out or is interrupted loops back so the deadline is rechecked.
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t got = ::read(m_output, chunk, sizeof(chunk));
            // End of output drops any unterminated text left in the buffer.
            if (got <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Waits for the process to end; its exit status as waitpid reports it.
    int wait() {
        if (!m_status) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            // Cached so later calls and the destructor return it without calling waitpid again.
            m_status = status;
        }
        return *m_status;
    }

    [[nodiscard]] std::string standard_error() const {
        std::ifstream in(m_stderr_file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
    std::optional<int> m_status;
    std::filesystem::path m_stderr_file;
};

} // namespace tq::test
