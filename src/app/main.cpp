// Program entry, the same on every platform: relay mode runs here, window mode opens
// through the platform's opener (lib/window_opener.h).
#include <span>

#include "app/run_mode.h"
#include "lib/window_opener.h"
#include "mcp/relay.h"

int main(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    if (tq::app::run_mode(args) == tq::app::RunMode::Relay) {
        (void)tq::mcp::run_relay();
        return 0;
    }
    return tq::lib::open_window(argc, argv);
}
