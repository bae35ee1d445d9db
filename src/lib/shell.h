#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tq::lib {

// One entry of the tray icon's menu; a separator has neither id nor label.
struct MenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool operator==(const MenuEntry&) const = default;
};

// The native save dialog: a suggested file name and, when the name has an extension,
// one filter that offers only that extension.
struct SaveDialog {
    std::string suggested_name;
    std::optional<std::string> extension;
};

// A file filter of the open dialog: its name and the extensions it lets through.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialog {
    std::string title;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
};

// A point and a rectangle on the desktop, in physical pixels.
struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// A monitor: its name (empty when the desktop gives none), its area, scale factor, and
// whether it is the primary one.
struct Monitor {
    std::string name;
    Rect area;
    int scale_factor = 1;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

// What the page may know about the main window: its title, scale factor, the area
// inside its frame and with it, its states, the monitor it is on and every monitor.
struct WindowInfo {
    std::string title;
    int scale_factor = 1;
    Rect inner;
    Rect outer;
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool decorated = false;
    bool resizable = false;
    std::optional<Monitor> current_monitor;
    std::vector<Monitor> monitors;
};

enum class MessageKind { Info, Warning, Error };
enum class Theme { Light, Dark };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageBox {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
};

// The desktop shell as features see it: windows, the tray, dialogs, notifications and
// the life of the application. Implementations marshal every call to the thread that
// owns the windows, so each method may be called from any thread; the callbacks of the
// dialogs run on that thread and must not block.
class Shell {
public:
    virtual ~Shell() = default;

    // Unminimize, show and focus the main window; errors are ignored and nothing
    // happens when there is no main window.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;

    // Ends the event loop; the process exits with `code` after the exit hooks ran.
    virtual void request_exit(int code) = 0;
    // Ends the event loop like an exit, then starts the program again in its place
    // with the same arguments.
    virtual void request_restart() = 0;

    // What the page may ask about the main window. Fails without a main window.
    [[nodiscard]] virtual Result<WindowInfo> main_window_info() = 0;

    // What the page may change on the main window; each fails without a main window.
    // The size is in logical pixels and kept within the window's minimum size.
    [[nodiscard]] virtual Result<void> set_main_window_size(double width, double height) = 0;
    [[nodiscard]] virtual Result<void> toggle_main_window_maximize() = 0;
    // Lets the person move the window with the mouse button that is down now, for
    // pages that draw their own title bar.
    [[nodiscard]] virtual Result<void> start_main_window_dragging() = 0;
    // The theme the window asks the desktop for; nothing follows the desktop's choice.
    [[nodiscard]] virtual Result<void> set_theme(std::optional<Theme> theme) = 0;
    [[nodiscard]] virtual Result<Theme> theme() = 0;
    // The pointer's position, and the monitor under a point (nothing when there is none
    // there), both in physical pixels.
    [[nodiscard]] virtual Result<Point> cursor_position() = 0;
    [[nodiscard]] virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;

    // Shows the tray icon with its tooltip and menu; `on_entry` receives the id of each
    // entry chosen, on the thread that owns the windows.
    virtual void show_tray(std::string tooltip, std::vector<MenuEntry> menu,
                           std::function<void(const std::string&)> on_entry) = 0;
    // Replaces the tray icon's whole menu. Fails with "no tray" when there is no tray
    // icon; on any failure the old menu stays.
    [[nodiscard]] virtual Result<void> set_tray_menu(std::vector<MenuEntry> menu) = 0;
    // Sets the tray icon's tooltip; ignored without a tray icon.
    virtual void set_tray_tooltip(std::string tooltip) = 0;
    // The number on the main window's badge, 0 to clear it; only where the desktop
    // shows window badges.
    virtual void set_badge_count(unsigned count) = 0;

    // Asks where to save a file; the answer is nothing when the person cancelled.
    virtual void choose_save_path(SaveDialog dialog,
                                  std::move_only_function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Asks for files (or folders) to open; empty when the person cancelled.
    virtual void choose_open_paths(OpenDialog dialog,
                                   std::move_only_function<void(std::vector<std::filesystem::path>)> done) = 0;
    // Shows a message box; the answer is true for OK or Yes.
    virtual void show_message(MessageBox box, std::move_only_function<void(bool)> done) = 0;

    // Shows a desktop notification; the error is the notification service's text.
    [[nodiscard]] virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
    // Whether a notification service answers on this desktop; there is no per-program
    // permission to ask for beyond that.
    [[nodiscard]] virtual bool notifications_available() = 0;

    // Opens a URL with the desktop's default handler.
    [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
    // Shows a file or folder selected in the file manager.
    [[nodiscard]] virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;
};

} // namespace tq::lib
