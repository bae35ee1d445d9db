#pragma once

namespace tq::platform {

// Builds the desktop application around the embedded web UI and runs its loop; returns
// the exit code given to the exit request.
int run_window_mode(int argc, char** argv);

} // namespace tq::platform
