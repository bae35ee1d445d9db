// The one symbol the executable looks up when it opens the window: window mode with
// every feature, over the GTK backend.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "app/features.h"
#include "app/run_mode.h"
#include "app/window_mode.h"
#include "platform/linux/gtk_shell.h"

namespace {

[[maybe_unused]] bool has_argument(std::span<const char* const> args, std::string_view wanted) {
    for (const char* arg : args) {
        if (arg != nullptr && wanted == arg) return true;
    }
    return false;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int tq_run_window_mode(int argc, char** argv) {
    tq::platform::GtkBackend backend;
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    tq::app::WindowModeOptions options;
    std::error_code ignored;
    options.launch = {std::vector<std::string>(argv, argv + argc), std::filesystem::current_path(ignored).string()};
    options.background = tq::app::background_start(args);
#ifdef TQ_AUTOMATION
    options.automation = has_argument(args, "--automation");
#endif
    options.argv = argv;
    return tq::app::run_window_mode(backend, options, tq::app::register_features);
}
