/*
 * Runs an external tool briefly and keeps its standard output only when the run ends cleanly with
 * UTF-8 text; tool_version builds on that to read the first meaningful line of `--version`.
 */
#include "runner/probe.h"

#include "core/utf8.h"
#include "core/text.h"

namespace tq::runner {

std::optional<std::string> quick_probe(const std::filesystem::path& program, std::vector<std::string> args,
                                       std::chrono::milliseconds limit,
                                       std::vector<std::pair<std::string, std::string>> env) {
    process::ChildCommand command;
    command.program = program;
    command.args = std::move(args);
    command.env = std::move(env);
    command.input = process::Stream::Null;
    command.output = process::Stream::Pipe;
    command.error = process::Stream::Null;
    auto captured = process::run_captured(std::move(command), std::nullopt, {limit, probe_poll_every});
    // A failed start, a timeout or any nonzero exit all give nullopt, so callers cannot tell these
    // cases apart.
    if (!captured || captured->timed_out || captured->exit_code != 0) return std::nullopt;
    // Output that is not valid UTF-8 is dropped whole rather than repaired.
    if (!utf8::valid(captured->output)) return std::nullopt;
    return std::move(captured->output);
}

std::optional<std::string> tool_version(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    auto output = quick_probe(program, {"--version"}, limit);
    if (!output) return std::nullopt;
    for (auto line : text::split_lines(*output)) {
        auto trimmed = text::trim(line);
        // Blank lines before the version text are skipped, e.g. "\n  tool 1.2\n" gives "tool 1.2".
        if (!trimmed.empty()) return std::string(text::first_chars(trimmed, 80));
    }
    return std::nullopt;
}

} // namespace tq::runner
