#pragma once

#include <memory>

#include "lib/app.h"
#include "wisp/connections.h"
#include "wisp/session.h"

namespace tq::wisp {

// Adds this feature's commands to the application's command table, with one
// connection table that lives as long as the commands do and the deployment's
// workflow API.
void register_commands(lib::App& app);

// The same with the table and the workflow API given by the caller (tests look into
// the table and point the API at their own server).
void register_commands(lib::App& app, std::shared_ptr<Connections> connections, WorkflowApi api);

} // namespace tq::wisp
