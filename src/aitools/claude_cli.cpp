/*
 * Runs the Claude CLI once under a time limit: it spawns the CLI with both output streams
 * silenced, polls until it ends or the deadline passes, and maps the outcome to an error text.
 */
#include "aitools/claude_cli.h"

#include "core/process/child.h"

namespace tq::aitools {

Result<void> run_claude(const ClaudeRun& run) {
    // Its own process group, so that a stuck CLI is ended with whatever it started.
    process::ChildCommand command;
    command.program = run.program;
    command.args = run.args;
    // Only values that are set override the child's environment.
    if (run.path_variable) command.set_env("PATH", *run.path_variable);
    if (run.claude_config_dir) command.set_env("CLAUDE_CONFIG_DIR", run.claude_config_dir->string());
    command.output = process::Stream::Null;
    command.error = process::Stream::Null;
    auto child = process::Child::spawn(command);
    if (!child) return fail("claude couldn't start: " + child.error());

    auto ended = child->wait_until(std::chrono::steady_clock::now() + run.time_limit, run.poll_interval);
    if (!ended) return fail("claude couldn't be waited for: " + ended.error());
    // An empty inner value means the deadline passed while the CLI still ran; an outer failure
    // means waiting itself failed.
    if (!*ended) {
        child->kill();
        return fail("claude took too long");
    }
    if (**ended != 0) return fail("claude exited with " + std::to_string(**ended));
    return {};
}

} // namespace tq::aitools
