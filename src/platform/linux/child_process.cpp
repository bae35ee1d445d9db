// Child processes on Linux: posix_spawn, process groups and sessions, and tree ends
// that find every descendant through /proc.
#include "core/process/child_backend.h"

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

// Stops and kills every process below `root`, found by their parents, and every process
// whose environment carries `tree_mark` (when not empty) with everything below it. The
// processes are stopped before any is killed, so that none can start another meanwhile.
// `root` itself is left to its owner, who reaps it.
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

} // namespace

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

namespace backend {

Result<Process> start(const ChildCommand& command, const ChildEnds& ends) {
    SpawnSetup setup;
    auto* actions = &setup.actions;
    if (ends.input >= 0) posix_spawn_file_actions_adddup2(actions, ends.input, STDIN_FILENO);
    else posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (ends.output >= 0) posix_spawn_file_actions_adddup2(actions, ends.output, STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (ends.error >= 0) posix_spawn_file_actions_adddup2(actions, ends.error, STDERR_FILENO);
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

    Process process;
    process.pid = pid;
    process.leads_group = command.group != Group::Inherited;
    process.tree_mark = std::move(tree_mark);
    return process;
}

Result<std::optional<Ended>> wait(Process& process, bool block) {
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(process.pid, &status, block ? 0 : WNOHANG);
        if (done == process.pid) {
            process.reaped = true;
            return Ended{exit_code_of(status), WIFSIGNALED(status)};
        }
        if (done == 0) return std::optional<Ended>();
        if (errno == EINTR) continue;
        process.reaped = errno == ECHILD;
        return fail(os_error_text(errno));
    }
}

void kill(Process& process) {
    if (process.leads_group) ::kill(-process.pid, SIGKILL);
    ::kill(process.pid, SIGKILL);
}

void kill_tree(Process& process) {
    ::kill(process.pid, SIGSTOP);
    end_descendants(process.pid, process.tree_mark);
    ::kill(-process.pid, SIGKILL);
    ::kill(process.pid, SIGKILL);
}

void watch(Process& process) {
    // A process descriptor lets the waiter wait for the end without holding the mutex
    // and without reaping; kernels without it fall back to polling.
    if (process.reaped || process.pid <= 0 || process.descriptor >= 0) return;
    long fd = ::syscall(SYS_pidfd_open, process.pid, 0);
    if (fd >= 0) process.descriptor = static_cast<int>(fd);
}

bool await_end(const Process& process) {
    if (process.descriptor < 0) return false;
    pollfd watch{process.descriptor, POLLIN, 0};
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    return true;
}

void detach(Process process) {
    pid_t pid = process.pid;
    close(process);
    if (pid <= 0 || process.reaped) return;
    try {
        std::thread([pid] { (void)::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
    }
}

void close(Process& process) {
    if (process.descriptor >= 0) ::close(process.descriptor);
    process.descriptor = -1;
}

} // namespace backend

} // namespace tq::process
