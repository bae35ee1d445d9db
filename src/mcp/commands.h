#pragma once

#include <memory>

#include "lib/app.h"
#include "lib/commands.h"

namespace tq::mcp {

class Host;

// Adds this feature's commands to the application's command table.
void register_commands(lib::App& app);

// `mcp_ready`, `mcp_result` and `mcp_executable`, served by the given host.
void add_host_commands(lib::Commands& commands, std::shared_ptr<Host> host);

// Start-up work of window mode: finds the local connector's place and starts listening
// there in the background. Only logs its failures; the application runs on without it.
void start_local_connector(lib::App& app);

} // namespace tq::mcp
