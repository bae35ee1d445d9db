/*
 * Starts a helper program for a test with posix_spawn, manages its lifetime and reads what it
 * printed. The constructor gives the child /dev/null as input and sends its output and errors to
 * one file. It hands down at most one extra descriptor as 3, closes the rest, and puts the child
 * in a process group of its own. wait reaps it by polling, and the destructor kills the whole
 * group if it was never reaped. eventually polls any condition until a deadline.
 */
#include "support/child_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tq::test {

ChildProgram::ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& output, std::optional<int> handed_down)
    : m_output(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptor 1 opens in append mode and the file is created owner-only if absent, so output
    // already in the file is kept.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Error output shares descriptor 1's open file, so both streams land in order in the same
    // file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (handed_down) posix_spawn_file_actions_adddup2(&actions, *handed_down, 3);
    // Closes every descriptor from 3 upward, or from 4 when 3 was handed down.
    posix_spawn_file_actions_addclosefrom_np(&actions, handed_down ? 4 : 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child leader of a new group whose id is its pid, so kill(-pid)
    // reaches it and anything it started.
    posix_spawnattr_setpgroup(&attributes, 0);
    // argv points into owned, which must outlive the posix_spawn call; argv[0] is the program
    // path.
    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The actions and attributes are released before throwing, so a failed start leaves neither
    // allocated.
    if (spawned != 0) throw std::runtime_error("cannot start " + program.string());
}

ChildProgram::~ChildProgram() {
    // A child already reaped is not signalled, since its pid may since belong to another process.
    if (!m_status) {
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::optional<int> ChildProgram::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // The exit code when the program exited normally, otherwise 128 plus the signal
            // number, so SIGKILL gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // A zero timeout checks once and returns.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_status;
}

std::string ChildProgram::output() const {
    std::ifstream in(m_output, std::ios::binary);
    // Rereads the whole file on each call, so each poll sees everything written so far.
    return {std::istreambuf_iterator<char>(in), {}};
}

bool ChildProgram::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace tq::test
