#pragma once

#include <functional>

#include "lib/app.h"
#include "lib/window_backend.h"

namespace tq::app {

// How window mode was asked to run.
struct WindowModeOptions {
    lib::Launch launch;
    // Start with the main window hidden (autostart).
    bool background = false;
    // Let WebDriver drive the window (test builds only); no single-instance lock then.
    bool automation = false;
    // The program's own arguments, for starting it again in its place.
    char** argv = nullptr;
};

// Window mode over any backend: one instance per user, the log, the application with
// every feature `assemble` adds before the window exists, the main window with its saved
// geometry, the loop, and the exit work after it. Returns the exit code given to the exit
// request; ends the process itself when the program cannot start, or to restart.
int run_window_mode(lib::WindowBackend& backend, const WindowModeOptions& options,
                    const std::function<void(lib::App&)>& assemble);

} // namespace tq::app
