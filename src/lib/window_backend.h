#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/shell.h"

namespace tq::lib {

// The primitives a desktop toolkit gives window mode, and nothing more: the window-mode
// sequence (app/window_mode.h) and the desktop shell (lib/desktop_shell.h) hold every
// rule of the product above them, so that a backend only converts between these calls
// and its toolkit. The window and view primitives, the tray's and the dialogs' are
// called on the UI thread only (through `dispatch`) and may assume the main window
// exists unless they say otherwise; the others may be called from any thread.

// How the one-instance rule came out for this process.
enum class InstanceRole {
    First,      // this process holds the instance and serves later launches
    HandedOver, // an earlier process took this launch: this one ends
    Unguarded,  // there is nowhere to hold the instance: this process runs alone, unguarded
};

struct InstanceClaim {
    InstanceRole role = InstanceRole::First;
    // Why the instance could not be held (Unguarded only), for the log.
    std::string problem;
};

// The main window and its view as the sequence asks for them.
struct WindowSetup {
    std::string title;
    // The window's widget name, by which tests and accessibility tools find it.
    std::string name;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // The application icon (PNG), for the window and later the tray.
    std::string icon_png;
    // Whether WebDriver drives the view (test builds only).
    bool automation = false;
};

// What the window reports; each runs on the UI thread.
struct WindowHandlers {
    // The person asked to close the main window; the backend does nothing else.
    std::function<void()> close_requested;
    // The window moved or changed size or state.
    std::function<void()> configured;
    // The view starts loading a page, or finished loading one.
    std::function<void()> load_started;
    std::function<void()> load_finished;
    // A navigation of the view, or a request to open a new window, to `uri`; `user_gesture`
    // when the person clicked for it. Answers whether the view may go there.
    std::function<bool(const std::string& uri, bool new_window, bool user_gesture)> navigation;
    // WebDriver closed the view (automation only).
    std::function<void()> automation_closed;
};

// The main window's geometry and states, as the toolkit holds them: position and size in
// logical pixels, the scale factor to physical ones.
struct WindowFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale_factor = 1;
    bool visible = false;
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
    bool decorated = true;
};

// A monitor's area in logical pixels, and its scale factor.
struct MonitorArea {
    Rect area;
    int scale_factor = 1;
};

class WindowBackend {
public:
    virtual ~WindowBackend() = default;

    // --- The process (any thread) ---

    // Holds the one instance for this user, or hands `launch` to the process that holds
    // it. An error is the sentence to print before ending: a second window would fight
    // the first over the same files.
    [[nodiscard]] virtual Result<InstanceClaim> claim_instance(const Launch& launch) = 0;
    // Calls `handler` with each later launch handed over, on a thread of the backend's.
    virtual void serve_second_launches(std::function<void(Launch)> handler) = 0;
    // Gives the instance up, so that a new process can take it.
    virtual void release_instance() = 0;
    // Sets up the toolkit; false when it cannot run (no display, say).
    [[nodiscard]] virtual bool start() = 0;
    // Calls `handler` on the UI thread when the system asks the program to end.
    virtual void on_termination_request(std::function<void()> handler) = 0;
    // Replaces the process with a new start of the program with `argv`; returns only
    // when that failed, with the reason.
    [[nodiscard]] virtual std::string restart(char** argv) = 0;

    // --- The UI thread and its loop ---

    // Runs `work` on the UI thread: at once when called there, else as soon as the loop
    // gets to it.
    virtual void dispatch(std::function<void()> work) = 0;
    [[nodiscard]] virtual bool on_ui_thread() const = 0;
    // Runs the loop until `quit`.
    virtual void run() = 0;
    virtual void quit() = 0;

    // --- The main window and its view (UI thread) ---

    // Creates the main window, hidden, with its view shown inside; the view serves the
    // embedded web UI and `commands` under the page's origin. The error says what is
    // missing.
    [[nodiscard]] virtual Result<void> create_window(const WindowSetup& setup, const Commands& commands,
                                                     WindowHandlers handlers) = 0;
    // Whether there is a main window; every other window primitive needs one.
    [[nodiscard]] virtual bool has_window() const = 0;
    virtual void load(const std::string& url) = 0;
    // Runs a script in the page; its result is dropped.
    virtual void evaluate(const std::string& script) = 0;
    [[nodiscard]] virtual WindowFrame frame() = 0;
    virtual void show_window() = 0;
    virtual void hide_window() = 0;
    // Unminimizes, shows and focuses the window.
    virtual void present_window() = 0;
    // Logical pixels; the toolkit keeps the window at its minimum size or more.
    virtual void resize_window(int width, int height) = 0;
    virtual void move_window(int x, int y) = 0;
    virtual void set_maximized(bool maximized) = 0;
    virtual void set_fullscreen(bool fullscreen) = 0;
    virtual void set_decorated(bool decorated) = 0;
    // The monitors' areas, and the monitor the window is on (or would be, centred where
    // it is placed, before it is on screen).
    [[nodiscard]] virtual std::vector<Rect> monitor_areas() = 0;
    [[nodiscard]] virtual std::optional<MonitorArea> window_monitor() = 0;
    // What the page may know about the window (lib/shell.h).
    [[nodiscard]] virtual WindowInfo describe_window() = 0;
    // Lets the person move the window with the button that is down now.
    [[nodiscard]] virtual Result<void> begin_move_drag() = 0;

    // --- The desktop (UI thread) ---

    // The toolkit's dark-theme preference, which the view follows, and whether the
    // desktop's theme is dark; nothing when the toolkit has no settings.
    [[nodiscard]] virtual std::optional<bool> prefers_dark() = 0;
    virtual void set_prefers_dark(bool dark) = 0;
    [[nodiscard]] virtual std::optional<bool> theme_is_dark() = 0;
    // The pointer's position in physical pixels, and every monitor; nothing without a
    // display.
    [[nodiscard]] virtual std::optional<Point> pointer_position() = 0;
    [[nodiscard]] virtual std::optional<std::vector<Monitor>> monitors() = 0;

    // --- The tray (UI thread; no main window needed) ---

    // Creates the tray icon with the application icon: `on_entry` receives each menu
    // entry's id, `on_activate` a click on the icon itself where the tray reports one.
    virtual void create_tray(const std::string& tooltip, const std::vector<MenuEntry>& menu,
                             std::function<void(const std::string&)> on_entry, std::function<void()> on_activate) = 0;
    [[nodiscard]] virtual bool has_tray() const = 0;
    [[nodiscard]] virtual Result<void> set_tray_menu(const std::vector<MenuEntry>& menu) = 0;
    virtual void set_tray_tooltip(const std::string& tooltip) = 0;
    virtual void set_badge_count(unsigned count) = 0;

    // --- Dialogs (UI thread; over the main window when there is one) ---

    virtual void save_dialog(SaveDialog dialog,
                             std::move_only_function<void(std::optional<std::filesystem::path>)> done) = 0;
    virtual void open_dialog(OpenDialog dialog, std::move_only_function<void(std::vector<std::filesystem::path>)> done) = 0;
    // `box.title` is never empty here.
    virtual void message_dialog(MessageBox box, std::move_only_function<void(bool)> done) = 0;

    // --- Notifications and the desktop's handlers (any thread) ---

    [[nodiscard]] virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
    [[nodiscard]] virtual bool notifications_available() = 0;
    [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
    [[nodiscard]] virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;
};

} // namespace tq::lib
