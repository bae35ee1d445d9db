// Program entry of the Windows build. Only relay mode is part of it: the window needs
// the WebView2 SDK, which this build has no source for.
#include <cstdio>
#include <span>

#include "app/run_mode.h"
#include "mcp/relay.h"

int main(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    if (tq::app::run_mode(args) == tq::app::RunMode::Relay) {
        (void)tq::mcp::run_relay();
        return 0;
    }
    std::fputs("Tessavel Quorvan: this build has no window; run it with the argument mcp.\n", stderr);
    return 101;
}
