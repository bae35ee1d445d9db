#include "core/process/child.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/os_error.h"

extern char** environ;

namespace tq::process {
namespace {

// The environment for the child: the inherited one with the command's values set.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : command.env) replaced = replaced || key == name;
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [key, value] : command.env) entries.push_back(key + "=" + value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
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

constexpr std::string_view tree_mark_name = "TESSAVEL_QUORVAN_TREE";

// A mark no other tree of this machine carries now: this process and a counter.
std::string new_tree_mark() {
    static std::atomic<unsigned long> next{1};
    return std::string(tree_mark_name) + "=" + std::to_string(::getpid()) + "." + std::to_string(next++);
}

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    char state;
};

// Every process the system lists now, with its parent and state letter.
std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        std::string_view name(entry->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::ifstream stat("/proc/" + std::string(name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name in parentheses may hold anything, ")" too: the fields follow the last one.
        auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 > text.size()) continue;
        char state = text[close + 2];
        long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
        found.push_back({static_cast<pid_t>(std::stol(std::string(name))), static_cast<pid_t>(parent), state});
    }
    ::closedir(proc);
    return found;
}

bool carries_mark(pid_t pid, const std::string& mark) {
    std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(environ_file, entry, '\0')) {
        if (entry == mark) return true;
    }
    return false;
}

// The processes below `root` and below every process carrying the mark, alive ones only.
std::set<pid_t> tree_members(pid_t root, const std::string& mark) {
    auto processes = list_processes();
    std::multimap<pid_t, pid_t> children;
    std::vector<pid_t> pending;
    const pid_t self = ::getpid();
    for (const auto& p : processes) {
        children.emplace(p.parent, p.pid);
        if (!mark.empty() && p.pid != root && p.pid != self && p.state != 'Z' && carries_mark(p.pid, mark)) pending.push_back(p.pid);
    }
    std::set<pid_t> members;
    auto add_children = [&](pid_t parent) {
        auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to; ++it) pending.push_back(it->second);
    };
    add_children(root);
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        if (pid <= 1 || pid == self || pid == root || !members.insert(pid).second) continue;
        add_children(pid);
    }
    return members;
}

Result<void> pipe_if(bool wanted, Pipe& pipe) {
    if (!wanted) return {};
    auto opened = open_pipe();
    if (!opened) return fail(opened.error());
    pipe = std::move(*opened);
    return {};
}

} // namespace

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

Result<Child> Child::spawn(const ChildCommand& command) {
    Pipe in, out, err;
    if (auto opened = pipe_if(command.input == Stream::Pipe && !command.input_descriptor, in); !opened) return fail(opened.error());
    if (auto opened = pipe_if(command.output == Stream::Pipe, out); !opened) return fail(opened.error());
    if (auto opened = pipe_if(command.error == Stream::Pipe, err); !opened) return fail(opened.error());

    SpawnSetup setup;
    auto* actions = &setup.actions;
    if (command.input_descriptor) posix_spawn_file_actions_adddup2(actions, *command.input_descriptor, STDIN_FILENO);
    else if (in.read.valid()) posix_spawn_file_actions_adddup2(actions, in.read.get(), STDIN_FILENO);
    else posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out.write.valid()) posix_spawn_file_actions_adddup2(actions, out.write.get(), STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err.write.valid()) posix_spawn_file_actions_adddup2(actions, err.write.get(), STDERR_FILENO);
    else posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (command.folder) posix_spawn_file_actions_addchdir_np(actions, command.folder->c_str());
    // Descriptors opened without close-on-exec (sockets, listeners) must not live on in
    // a child.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);

    auto* attributes = &setup.attributes;
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(attributes, &no_signals);
    posix_spawnattr_setsigdefault(attributes, &all_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.group == Group::Own) {
        posix_spawnattr_setpgroup(attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (command.group == Group::Session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(attributes, flags);

    std::vector<std::string> argv_texts;
    argv_texts.push_back(command.program.string());
    for (const auto& arg : command.args) argv_texts.push_back(arg);
    auto argv = pointers(argv_texts);
    auto env_texts = child_environment(command);
    std::string tree_mark = command.mark_tree ? new_tree_mark() : std::string();
    if (!tree_mark.empty()) env_texts.push_back(tree_mark);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    const bool bare_name = command.program.native().find('/') == std::string::npos;
    int started = bare_name ? posix_spawnp(&pid, argv[0], actions, attributes, argv.data(), envp.data())
                            : posix_spawn(&pid, argv[0], actions, attributes, argv.data(), envp.data());
    if (started != 0) return fail(os_error_text(started));

    Child child;
    child.m_pid = pid;
    child.m_leads_group = command.group != Group::Inherited;
    child.m_tree_mark = std::move(tree_mark);
    child.m_input = std::move(in.write);
    child.m_output = std::move(out.read);
    child.m_error = std::move(err.read);
    return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        end();
        m_pid = std::exchange(other.m_pid, -1);
        m_reaped = std::exchange(other.m_reaped, false);
        m_leads_group = std::exchange(other.m_leads_group, false);
        m_tree_mark = std::move(other.m_tree_mark);
        m_input = std::move(other.m_input);
        m_output = std::move(other.m_output);
        m_error = std::move(other.m_error);
    }
    return *this;
}

Child::~Child() { end(); }

void Child::end() {
    close_input();
    close_output();
    close_error();
    if (m_pid > 0 && !m_reaped) kill();
    m_pid = -1;
}

Result<std::optional<int>> Child::try_wait() {
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            return exit_code_of(status);
        }
        if (done == 0) return std::optional<int>();
        if (errno == EINTR) continue;
        m_reaped = errno == ECHILD;
        return fail(os_error_text(errno));
    }
}

Result<int> Child::wait() {
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(m_pid, &status, 0);
        if (done == m_pid) {
            m_reaped = true;
            return exit_code_of(status);
        }
        if (errno == EINTR) continue;
        m_reaped = errno == ECHILD;
        return fail(os_error_text(errno));
    }
}

Result<std::optional<int>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds poll_every) {
    for (;;) {
        auto ended = try_wait();
        if (!ended || *ended) return ended;
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
        std::this_thread::sleep_for(poll_every);
    }
}

void Child::kill() {
    if (m_pid <= 0 || m_reaped) return;
    if (m_leads_group) ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    (void)wait();
}

void Child::reap_in_background() {
    pid_t pid = release();
    if (pid <= 0) return;
    try {
        std::thread([pid] { (void)::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
    }
}

pid_t Child::release() {
    close_input();
    close_output();
    close_error();
    m_reaped = true;
    return std::exchange(m_pid, -1);
}

void end_descendants(pid_t root, const std::string& tree_mark) {
    // Stopped first, found again until nothing new turns up: a stopped process starts
    // nothing, so none is missed between the look and the kill.
    std::set<pid_t> stopped;
    for (int round = 0; round < 16; ++round) {
        bool fresh = false;
        for (pid_t pid : tree_members(root, tree_mark)) {
            if (!stopped.insert(pid).second) continue;
            ::kill(pid, SIGSTOP);
            fresh = true;
        }
        if (!fresh) break;
    }
    for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

SharedChild::SharedChild(Child child) : m_pid(child.pid()), m_tree_mark(std::move(child.m_tree_mark)) {
    (void)child.release();
    // A process descriptor lets the waiter wait for the end without holding the mutex
    // and without reaping; kernels without it fall back to polling.
    long fd = ::syscall(SYS_pidfd_open, m_pid, 0);
    if (fd >= 0) m_pidfd.reset(static_cast<int>(fd));
}

SharedChild::~SharedChild() { end_tree(); }

void SharedChild::reap_locked(int flags) {
    if (m_reaped) return;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(m_pid, &status, flags);
        if (done == m_pid) {
            m_reaped = true;
            if (WIFEXITED(status)) m_code = WEXITSTATUS(status);
            return;
        }
        if (done == 0) return; // still running (WNOHANG)
        if (errno == EINTR) continue;
        // Nothing left to wait for: count it as ended without a code.
        m_reaped = true;
        return;
    }
}

void SharedChild::end_tree() {
    std::lock_guard lock(m_mutex);
    if (m_reaped || m_pid <= 0) return;
    // The child is not reaped yet, so its id and its group's cannot be reused meanwhile.
    ::kill(m_pid, SIGSTOP);
    end_descendants(m_pid, m_tree_mark);
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    reap_locked(0);
}

std::optional<int> SharedChild::wait_for_exit() {
    if (m_pidfd.valid()) {
        pollfd watch{m_pidfd.get(), POLLIN, 0};
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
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

} // namespace tq::process
