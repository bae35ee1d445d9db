#pragma once

#include <functional>

#include "aitools/catalogue.h"
#include "lib/app.h"

namespace tq::aitools {

// Adds this feature's commands to the application's command table.
void register_commands(lib::App& app);

// The same with another source of the executable's path, search path and waits.
void register_commands(lib::App& app, std::function<Setup()> setup);

} // namespace tq::aitools
