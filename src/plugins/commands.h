#pragma once

#include "lib/app.h"

namespace tq::plugins {

// Adds this feature's commands to the application's command table.
void register_commands(lib::App& app);

} // namespace tq::plugins
