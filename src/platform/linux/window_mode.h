#pragma once

#include <functional>

#include "lib/app.h"

namespace tq::platform {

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

// Builds the desktop application around the embedded web UI and runs its loop; returns
// the exit code given to the exit request. `assemble` adds every feature to the
// application before the window exists.
int run_window_mode(const WindowModeOptions& options, const std::function<void(lib::App&)>& assemble);

} // namespace tq::platform
