#pragma once

#include <filesystem>
#include <memory>
#include <spdlog/logger.h>
#include <string_view>

namespace tq::log {

// Sets up the shared outputs: standard output and, when a folder is given, a rotating
// file in it. Loggers made afterwards write to both, at most at level info.
void init(const std::filesystem::path& log_folder);

// The logger for one module; its name is the module path that records carry as their
// target, for example "tessavel_quorvan_lib::deeplink".
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

} // namespace tq::log
