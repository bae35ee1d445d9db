#pragma once

#include <filesystem>
#include <memory>
#include <spdlog/logger.h>
#include <string_view>

namespace tq::log {

// Sets up the shared outputs: standard output and, when a folder is given, a rotating
// file in it. Loggers made afterwards write to both, at most at level info.
void init(const std::filesystem::path& log_folder);

// The logger of one module: `log::module("deeplink")` writes records whose target is
// "tessavel_quorvan_lib::deeplink". Every module names its logger this way, so that the
// targets people filter the log by keep one form.
[[nodiscard]] std::shared_ptr<spdlog::logger> module(std::string_view name);

// The logger of the program as a whole (its start, its window), target
// "tessavel_quorvan_lib".
[[nodiscard]] std::shared_ptr<spdlog::logger> program();

// The logger with exactly this target; `module` and `program` are the names to use.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

} // namespace tq::log
