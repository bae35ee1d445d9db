#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tq::aitools {

struct ClaudeRun {
    std::filesystem::path program;
    std::vector<std::string> args;
    // PATH for the child; the inherited one when not set.
    std::optional<std::string> path_variable;
    std::optional<std::filesystem::path> claude_config_dir;
    std::chrono::milliseconds time_limit{30'000};
    std::chrono::milliseconds poll_interval{100};
};

// Runs the Claude CLI with its standard streams on the null device and waits for it,
// polling; past the time limit the CLI and everything it started are killed. Fails
// with "claude exited with N", "claude took too long" or the reason it did not start.
[[nodiscard]] Result<void> run_claude(const ClaudeRun& run);

} // namespace tq::aitools
