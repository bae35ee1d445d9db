// The one symbol the executable looks up when it opens the window.
#include "platform/linux/window_mode.h"

extern "C" __attribute__((visibility("default"))) int tq_run_window_mode(int argc, char** argv) {
    return tq::platform::run_window_mode(argc, argv);
}
