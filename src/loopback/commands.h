#pragma once

#include "lib/app.h"
#include "loopback/listener.h"

namespace tq::loopback {

// Adds this feature's commands to the application's command table, serving sign-ins
// from the process-wide listener table.
void register_commands(lib::App& app);

// The same commands over a listener table of the caller's (tests shorten its waits).
void register_commands(lib::App& app, SignInListeners& listeners);

} // namespace tq::loopback
