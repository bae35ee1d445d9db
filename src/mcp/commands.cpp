#include "mcp/commands.h"

namespace tq::mcp {

void register_commands(lib::App&) {}

} // namespace tq::mcp
