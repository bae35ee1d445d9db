#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tq::acp {

// A coding agent the host can start: the program speaks the Agent Client Protocol on
// its standard streams; the installed-check tool shows that the agent itself is there.
struct Engine {
    std::string_view id;
    std::string_view label;
    std::string_view program;
    std::vector<std::string_view> arguments;
    std::string_view installed_tool;
};

// The fixed catalogue, in the order the web UI lists it.
[[nodiscard]] const std::vector<Engine>& engines();

[[nodiscard]] const Engine* find_engine(std::string_view id);

// One `acp_engines` element per engine: `id`, `label`, `installed`, `launchable`, found
// by tool lookup over the search path without running anything.
[[nodiscard]] Json describe_engines(const std::vector<std::filesystem::path>& search_path);

} // namespace tq::acp
