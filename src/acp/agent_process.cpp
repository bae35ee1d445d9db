/*
 * Starts agent processes and watches them to their end. start_agent makes three close-on-exec
 * pipes, has posix_spawn copy one end of each onto the child's standard input, output and error,
 * and hands the host's other ends back in a StartedAgent. The child runs in the given folder,
 * leads a new process group, inherits no descriptor above 2, and gets the host's environment with
 * PATH replaced. write_all feeds those pipes without letting SIGPIPE reach the host's handling.
 * AgentChild then owns one process id: wait_for_exit and end_tree both reap through reap_locked
 * under one mutex, so the process is reaped at most once.
 */
#include "acp/agent_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The host's own environment, which environment_with_path copies entry by entry for the child.
extern char** environ;

namespace tq::acp {

// reset closes any descriptor held here before taking over the other's, and release leaves the
// other holding -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// Hands the descriptor to the caller without closing it; an empty object gives -1.
int UniqueFd::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

// The default argument of -1 just closes and empties the object.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

std::string os_error_text(int error) { return std::strerror(error); }

Result<void> write_all(int fd, std::string_view bytes) {
    // Block SIGPIPE on this thread for the write, and take back a SIGPIPE that the
    // write itself raised, so that the rest of the process keeps its own handling.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before this call is left pending for the process, and only one
    // raised by this write is taken back below.
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    int error = 0;
    while (!bytes.empty()) {
        // A short write only trims `bytes`, and the loop writes the rest.
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // With SIGPIPE blocked, the failed write leaves the signal pending. A zero timeout makes
    // sigtimedwait consume it without waiting, so restoring the mask does not deliver it.
    if (error == EPIPE && !already_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    // From here a SIGPIPE that was already pending is delivered as the process would have handled
    // it anyway.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) return fail(os_error_text(error));
    return {};
}

namespace {

// Both ends are owned, so an early return from start_agent closes every pipe made so far.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of the child; only the copies made by dup2, which have
    // close-on-exec cleared, reach it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Every PATH entry is dropped and exactly one is appended: {"HOME=/h", "PATH=/usr/bin"} with "/x"
// becomes {"HOME=/h", "PATH=/x"}.
std::vector<std::string> environment_with_path(const std::string& path_value) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "PATH=", 5) == 0) continue;
        entries.emplace_back(*entry);
    }
    entries.push_back("PATH=" + path_value);
    return entries;
}

// The pointers point into `texts`, which must outlive them and stay unresized. The trailing null
// ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Only a normal exit has a code; a process ended by a signal gives nullopt.
std::optional<int> exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

} // namespace

// When this returns, the child's ends still held in `input`, `output` and `errors` are closed.
// After that only the agent holds them, so the host sees end of file once the agent exits.
Result<StartedAgent> start_agent(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& folder, const std::string& path_value) {
    auto input = make_pipe();
    if (!input) return fail(input.error());
    auto output = make_pipe();
    if (!output) return fail(output.error());
    auto errors = make_pipe();
    if (!errors) return fail(errors.error());

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), STDERR_FILENO);
    // A folder that cannot be entered makes posix_spawn fail, and that error is returned below.
    posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
    // Descriptors the host opened without close-on-exec (sockets, listeners) must not
    // live on in an agent.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // Its own process group, a clean signal mask and default SIGPIPE handling even when
    // the host ignores it.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A group id of 0 makes the child's own process id its group id.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    std::vector<std::string> argv_texts;
    argv_texts.push_back(program.string());
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = pointers(argv_texts);
    std::vector<std::string> env_texts = environment_with_path(path_value);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno. The program path is used as
    // given, without a PATH search.
    int error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (error != 0) return fail(os_error_text(error));

    // Only the host's ends are moved out; the pid is then handed to AgentChild by the caller.
    StartedAgent agent;
    agent.pid = pid;
    agent.input = std::move(input->write);
    agent.output = std::move(output->read);
    agent.errors = std::move(errors->read);
    return agent;
}

// If pidfd_open fails, m_pidfd stays invalid and wait_for_exit polls instead.
AgentChild::AgentChild(pid_t pid) : m_pid(pid) {
    // A process descriptor lets the relay wait for the end without holding the mutex
    // and without reaping; kernels without it fall back to polling.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) m_pidfd.reset(static_cast<int>(fd));
}

// The caller holds m_mutex. `flags` is WNOHANG to check or 0 to block. Once m_reaped is set, the
// pid is never waited for again.
void AgentChild::reap_locked(int flags) {
    if (m_reaped) return;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(m_pid, &status, flags);
        if (done == m_pid) {
            m_reaped = true;
            m_code = exit_code(status);
            return;
        }
        if (done == 0) return; // still running (WNOHANG)
        // Any other failure falls through: the process can no longer be waited for.
        if (errno == EINTR) continue;
        // Nothing left to wait for: count it as ended without a code.
        m_reaped = true;
        return;
    }
}

// The mutex is held across the kills and the reap, so wait_for_exit cannot reap between them. The
// negative id signals the whole group, and reap_locked(0) blocks until the agent is gone.
void AgentChild::end_tree() {
    std::lock_guard lock(m_mutex);
    if (m_reaped) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    reap_locked(0);
}

// The pidfd turns readable once the process has ended, and poll is retried only on EINTR. The reap
// that follows then returns at once; if end_tree got there first, m_code is already set (nullopt
// after its SIGKILL).
std::optional<int> AgentChild::wait_for_exit() {
    if (m_pidfd.valid()) {
        pollfd watch{m_pidfd.get(), POLLIN, 0};
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        // Fallback: the process is checked every 20 ms, and the mutex is released between checks
        // so end_tree can still take it.
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                reap_locked(WNOHANG);
                if (m_reaped) return m_code;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::lock_guard lock(m_mutex);
    reap_locked(0);
    return m_code;
}

} // namespace tq::acp
