/*
 * Runs a program briefly to read its standard output. quick_probe discards standard input and
 * error, pipes the output, and returns it only for a timely zero exit whose output is valid UTF-8.
 * tool_version runs the program with --version and keeps the first non-blank line, cut to 80
 * characters.
 */
#include "local_engine/probe.h"

#include "core/utf8.h"
#include "local_engine/text.h"

namespace tq::local_engine {

std::optional<std::string> quick_probe(const std::filesystem::path& program, std::vector<std::string> args,
                                       std::chrono::milliseconds limit,
                                       std::vector<std::pair<std::string, std::string>> env) {
    ChildCommand command;
    command.program = program;
    command.args = std::move(args);
    command.env = std::move(env);
    command.input = Stream::Null;
    command.output = Stream::Pipe;
    command.error = Stream::Null;
    auto captured = run_captured(std::move(command), std::nullopt, {limit, probe_poll_every});
    // A failed start, a timeout and a non-zero exit all give nullopt, so callers cannot tell them
    // apart.
    if (!captured || captured->timed_out || captured->exit_code != 0) return std::nullopt;
    if (!utf8::valid(captured->output)) return std::nullopt;
    return std::move(captured->output);
}

std::optional<std::string> tool_version(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    auto output = quick_probe(program, {"--version"}, limit);
    if (!output) return std::nullopt;
    // Leading blank lines are skipped, so "\n  tool 1.2\n" gives "tool 1.2". first_chars counts
    // characters, not bytes, so the cut never splits a multi-byte character.
    for (auto line : split_lines(*output)) {
        auto trimmed = trim(line);
        if (!trimmed.empty()) return std::string(first_chars(trimmed, 80));
    }
    return std::nullopt;
}

} // namespace tq::local_engine
