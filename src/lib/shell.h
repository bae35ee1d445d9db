#pragma once

namespace tq::lib {

// The desktop shell as features see it: windows and the life of the application.
// Implementations marshal every call to the thread that owns the windows, so each
// method may be called from any thread.
class Shell {
public:
    virtual ~Shell() = default;

    // Unminimize, show and focus the main window; errors are ignored and nothing
    // happens when there is no main window.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;

    // Ends the event loop; the process exits with `code` after the exit hooks ran.
    virtual void request_exit(int code) = 0;
};

} // namespace tq::lib
