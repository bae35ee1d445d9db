/*
 * Decides from raw argv whether to run the relay or the window, and whether the window starts
 * hidden; null entries are skipped, never read.
 */
#include "app/run_mode.h"

namespace tq::app {

RunMode run_mode(std::span<const char* const> argv) {
    if (argv.size() >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == "mcp") return RunMode::Relay;
    return RunMode::Window;
}

bool background_start(std::span<const char* const> argv) {
    for (const char* arg : argv) {
        if (arg != nullptr && std::string_view(arg) == "--background") return true;
    }
    return false;
}

} // namespace tq::app
