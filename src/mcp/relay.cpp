#include "mcp/relay.h"

#include <array>
#include <unistd.h>

namespace tq::mcp {

int run_relay() {
    // Until the bridge lands, the relay drains its input and ends quietly.
    std::array<char, 65536> buffer{};
    while (read(STDIN_FILENO, buffer.data(), buffer.size()) > 0) {
    }
    return 0;
}

} // namespace tq::mcp
