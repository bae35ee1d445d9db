#pragma once

#include <span>
#include <string_view>

namespace tq::app {

enum class RunMode { Relay, Window };

// Only an argument right after the program path that is exactly "mcp" selects the
// relay; every other command line opens the window.
[[nodiscard]] RunMode run_mode(std::span<const char* const> argv);

// True when any argument, the program path included, is exactly "--background".
[[nodiscard]] bool background_start(std::span<const char* const> argv);

} // namespace tq::app
