#pragma once

#include "computer_use/gate.h"
#include "lib/app.h"

namespace tq::computer_use {

// Adds this feature's commands to the application's command table, checked against the
// process-wide gate.
void register_commands(lib::App& app);

// The same commands against a gate of the caller's (tests start each with a closed one).
void register_commands(lib::App& app, Gate& gate);

} // namespace tq::computer_use
