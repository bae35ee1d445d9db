#pragma once

namespace tq::mcp {

// Serves the Model Context Protocol on standard input and output until input ends.
int run_relay();

} // namespace tq::mcp
