#include "aitools/claude_cli.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tq::aitools {
namespace {

std::vector<std::string> child_environment(const ClaudeRun& run) {
    std::vector<std::string> variables;
    for (char** item = environ; *item != nullptr; ++item) {
        std::string_view variable(*item);
        if (run.path_variable && variable.starts_with("PATH=")) continue;
        if (run.claude_config_dir && variable.starts_with("CLAUDE_CONFIG_DIR=")) continue;
        variables.emplace_back(variable);
    }
    if (run.path_variable) variables.push_back("PATH=" + *run.path_variable);
    if (run.claude_config_dir) variables.push_back("CLAUDE_CONFIG_DIR=" + run.claude_config_dir->string());
    return variables;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& text : strings) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

Result<void> run_claude(const ClaudeRun& run) {
    std::vector<std::string> argv_strings{run.program.string()};
    argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
    auto argv = pointers(argv_strings);
    auto env_strings = child_environment(run);
    auto envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a stuck CLI is ended with whatever it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv_strings[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) return fail("claude couldn't start: " + std::string(std::strerror(started)));

    const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return fail("claude exited with " + std::to_string(code));
        }
        if (done < 0 && errno != EINTR) return fail("claude couldn't be waited for: " + std::string(std::strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            return fail("claude took too long");
        }
        std::this_thread::sleep_for(run.poll_interval);
    }
}

} // namespace tq::aitools
