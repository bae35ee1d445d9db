#pragma once

#include "lib/app.h"

namespace tq::app {

// Adds every feature to the application: its commands, and its work at start, at a
// second launch and at exit.
void register_features(lib::App& app);

} // namespace tq::app
