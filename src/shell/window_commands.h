#pragma once

#include "lib/app.h"

namespace tq::shell {

// The main window's queries and controls that the page may use: its state, size,
// maximizing, dragging, theme, the pointer and the monitors.
void register_window_commands(lib::App& app);

} // namespace tq::shell
