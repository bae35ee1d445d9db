#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process/run.h"

namespace tq::runner {

inline constexpr std::chrono::milliseconds probe_poll_every{25};
inline constexpr std::chrono::milliseconds version_probe_limit{3000};

// Runs a found tool briefly, in the host's own environment plus `env`, with standard
// input and standard error on the null device. Its standard output when it exits with
// 0 within the limit and prints UTF-8; nothing otherwise.
[[nodiscard]] std::optional<std::string> quick_probe(const std::filesystem::path& program, std::vector<std::string> args,
                                                     std::chrono::milliseconds limit,
                                                     std::vector<std::pair<std::string, std::string>> env = {});

// The first non-blank line of `<tool> --version`, trimmed and cut to 80 characters.
[[nodiscard]] std::optional<std::string> tool_version(const std::filesystem::path& program,
                                                      std::chrono::milliseconds limit = version_probe_limit);

} // namespace tq::runner
