#pragma once

#include "lib/app.h"

namespace tq::shell {

// The desktop facilities the page uses beside the tray: the opener, dialogs, autostart,
// restarting the program, the operating system's facts and the main window's controls.
void register_desktop_commands(lib::App& app);

} // namespace tq::shell
