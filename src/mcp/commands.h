#pragma once

#include <memory>

#include "lib/app.h"
#include "lib/commands.h"

namespace tq::mcp {

class Host;

// Adds this feature's commands to the application's command table, and at start the
// local connector that AI tools' relays call.
void register_commands(lib::App& app);

// `mcp_ready`, `mcp_result` and `mcp_executable`, served by the given host.
void add_host_commands(lib::Commands& commands, std::shared_ptr<Host> host);

} // namespace tq::mcp
