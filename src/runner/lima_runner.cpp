/*
 * Runs limactl for the agents VM: it finds the executable, prepares the LIMA_HOME folder and
 * builds a child command with LIMA_HOME and PATH set and standard input null. run_timed and
 * run_script capture output within a time limit and turn failure into the most telling line of
 * standard error. run_streaming sends each tidied output line as a progress event and keeps a tail
 * of lines for its error message. Scripts run as `bash -c` through `limactl shell` in the VM's
 * root folder.
 */
#include "runner/lima_runner.h"

#include <unistd.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/tool_search.h"
#include "core/try.h"
#include "runner/text.h"

namespace tq::runner {
namespace {

constexpr const char* not_installed = "Lima isn't installed yet.";

// The last line of standard error that can explain a failure, tidied; empty when none.
std::string last_error_line(std::string_view error, bool skip_warnings) {
    auto lines = text::split_lines(error);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!skip_warnings) return tidy_line(*line);
        if (text::trim(*line).empty() || line->find("level=warning") != std::string_view::npos) continue;
        return tidy_line(*line);
    }
    return {};
}

} // namespace

// The list output has one JSON object per line; lines that aren't objects are skipped, and the
// first object whose name equals agents_instance is returned.
std::optional<Json> find_agents_instance(std::string_view list_output) {
    for (auto line : text::split_lines(list_output)) {
        auto value = parse_json(line);
        if (!value || !value->is_object()) continue;
        auto name = value->find("name");
        if (name != value->end() && name->is_string() && name->get<std::string>() == agents_instance) return *value;
    }
    return std::nullopt;
}

LimaFolders LimaFolders::of_this_user() { return {paths::home(), paths::app_config()}; }

std::optional<std::filesystem::path> LimaFolders::lima_folder() const {
    if (!profile) return std::nullopt;
    return *profile / ".tessavel" / "lima";
}

std::optional<std::filesystem::path> LimaFolders::app_managed_limactl() const {
    if (!app_data) return std::nullopt;
    return *app_data / "lima-dist" / "bin" / "limactl";
}

// A limactl on the search path wins over the app-managed copy, and the flag records which one was
// found; an error while checking existence counts as absent.
std::optional<Limactl> LimaRunner::locate_limactl() const {
    if (auto found = tools::find_tool("limactl", tools::tool_search_path())) return Limactl{*found, false};
    if (auto managed = m_folders.app_managed_limactl()) {
        std::error_code ignored;
        if (std::filesystem::exists(*managed, ignored)) return Limactl{*managed, true};
    }
    return std::nullopt;
}

Result<std::filesystem::path> LimaRunner::prepare_lima_folder() const {
    auto folder = m_folders.lima_folder();
    if (!folder) return fail("Couldn't find the profile folder.");
    std::error_code error;
    // Runs on every call; an existing folder is not an error.
    std::filesystem::create_directories(*folder, error);
    if (error) return fail(error.message());
    return *folder;
}

Result<process::ChildCommand> LimaRunner::lima_command(std::vector<std::string> args) const {
    auto limactl = locate_limactl();
    if (!limactl) return fail(not_installed);
    auto folder = TRY(prepare_lima_folder());
    auto path = TRY(tools::joined_search_path(tools::tool_search_path()));
    process::ChildCommand command;
    command.program = limactl->path;
    command.args = std::move(args);
    command.set_env("LIMA_HOME", folder.string());
    command.set_env("PATH", path);
    // Callers that stream a file replace this with a descriptor, as load does; run_script passes
    // its text input to run_captured instead.
    command.input = process::Stream::Null;
    return command;
}

Result<std::string> LimaRunner::run_timed(std::vector<std::string> args, std::chrono::milliseconds limit) const {
    auto command = TRY(lima_command(std::move(args)));
    auto captured = TRY(process::run_captured(std::move(command), std::nullopt, {limit, lima_poll_every}));
    if (captured.timed_out) return fail("limactl took too long");
    if (captured.exit_code == 0) return text::lossy_utf8(captured.output);
    // An empty last line explains nothing; the general text does better.
    auto line = last_error_line(captured.error, false);
    return fail(line.empty() ? "limactl failed" : line);
}

// Empty tidied lines are neither emitted nor kept; a failure reports the joined tail, or "limactl
// <op> failed" when nothing was printed.
Result<void> LimaRunner::run_streaming(std::string_view op, std::vector<std::string> args) const {
    auto command = TRY(lima_command(std::move(args)));
    process::LineTail tail(streaming_tail_lines);
    const std::string operation(op);
    auto exit_code = TRY(process::run_streaming(command, [&](std::string_view raw) {
        auto line = tidy_line(raw);
        if (line.empty()) return;
        tail.push(line);
        m_events.emit(lima_progress_event, Json{{"op", operation}, {"line", line}});
    }));
    if (exit_code == 0) return {};
    if (tail.empty()) return fail("limactl " + operation + " failed");
    return fail(tail.joined());
}

// The whole script is one argument after `--`, so limactl passes it on untouched for bash to run
// from "/".
std::vector<std::string> LimaRunner::script_args(std::string_view script) {
    return {"shell", "--workdir", "/", std::string(agents_instance), "--", "bash", "-c", std::string(script)};
}

Result<std::string> LimaRunner::run_script(std::string_view script, const std::optional<std::string>& input,
                                           std::chrono::milliseconds limit) const {
    auto command = TRY(lima_command(script_args(script)));
    auto captured = TRY(process::run_captured(std::move(command), input, {limit, script_poll_every}));
    if (captured.timed_out) return fail("The VM took too long to answer.");
    if (captured.exit_code == 0) return text::lossy_utf8(captured.output);
    auto line = last_error_line(captured.error, true);
    return fail(line.empty() ? "command failed in the VM" : line);
}

Result<void> LimaRunner::run_script_streaming(std::string_view op, std::string_view script) const {
    return run_streaming(op, script_args(script));
}

} // namespace tq::runner
