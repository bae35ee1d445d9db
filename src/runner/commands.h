#pragma once

#include "lib/app.h"

namespace tq::runner {

// Adds the local runner's commands to the application's command table: the agents VM
// (`lima_*`), the runner broker inside it (`broker_*`) and the engine's status
// (`local_engine_status`), over one Lima runner.
void register_commands(lib::App& app);

} // namespace tq::runner
