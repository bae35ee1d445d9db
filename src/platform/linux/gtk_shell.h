#pragma once

#include <atomic>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

#include "lib/events.h"
#include "lib/page_events.h"
#include "lib/shell.h"
#include "platform/linux/tray.h"

namespace tq::platform {

// The GTK side of the application: the main window with its web view, the tray icon,
// dialogs and notifications, the event sink that calls into the page, and the loop's
// life. Every public method may be called from any thread; work on widgets is
// marshalled to the main loop.
class GtkDesktop final : public lib::Shell, public lib::Events {
public:
    GtkDesktop() = default;
    ~GtkDesktop() override;
    GtkDesktop(const GtkDesktop&) = delete;
    GtkDesktop& operator=(const GtkDesktop&) = delete;

    void set_main_window(GtkWindow* window, WebKitWebView* view);
    [[nodiscard]] GtkWindow* main_window() const { return m_window; }
    [[nodiscard]] WebKitWebView* main_view() const { return m_view; }

    // The icon the tray shows; the caller keeps it alive while the desktop runs.
    void set_tray_icon(GdkPixbuf* icon) { m_tray_icon = icon; }
    // Creates the tray icon `main` on the main thread: a classic icon where an XEmbed tray
    // runs, else a StatusNotifier item. `on_entry` receives the id of each entry chosen.
    void create_tray(GdkPixbuf* icon, const std::string& tooltip, std::vector<lib::MenuEntry> menu,
                     std::function<void(const std::string&)> on_entry);

    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    void request_restart() override;
    Result<lib::WindowInfo> main_window_info() override;
    Result<void> set_main_window_size(double width, double height) override;
    Result<void> toggle_main_window_maximize() override;
    Result<void> start_main_window_dragging() override;
    Result<void> set_theme(std::optional<lib::Theme> theme) override;
    Result<lib::Theme> theme() override;
    Result<lib::Point> cursor_position() override;
    Result<std::optional<lib::Monitor>> monitor_from_point(double x, double y) override;

    void show_tray(std::string tooltip, std::vector<lib::MenuEntry> menu,
                   std::function<void(const std::string&)> on_entry) override;
    Result<void> set_tray_menu(std::vector<lib::MenuEntry> menu) override;
    void set_tray_tooltip(std::string tooltip) override;
    void set_badge_count(unsigned count) override;

    void choose_save_path(lib::SaveDialog dialog,
                          std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;
    void choose_open_paths(lib::OpenDialog dialog,
                           std::move_only_function<void(std::vector<std::filesystem::path>)> done) override;
    void show_message(lib::MessageBox box, std::move_only_function<void(bool)> done) override;
    Result<void> notify(const std::string& title, const std::string& body) override;
    bool notifications_available() override;
    Result<void> open_url(const std::string& url) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;

    void emit(std::string_view event, const Json& payload) override;
    // Where emitted events wait for the page to ask for them.
    [[nodiscard]] lib::PageEvents& page_events() { return m_page_events; }

    [[nodiscard]] int exit_code() const { return m_exit_code.load(); }
    [[nodiscard]] bool restart_requested() const { return m_restart.load(); }

    // Used by the tray menu's signal handlers.
    void menu_entry_chosen(const std::string& id);

private:
    lib::PageEvents m_page_events;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::atomic<int> m_exit_code{0};
    std::atomic<bool> m_restart{false};

    GdkPixbuf* m_tray_icon = nullptr;
    std::unique_ptr<Tray> m_tray;
    std::function<void(const std::string&)> m_on_entry;
    std::mutex m_notify_mutex;
    // The desktop's own dark-theme preference, kept when the page first chooses a theme.
    std::optional<bool> m_desktop_prefers_dark;
};

// A monitor as the page sees it: name, position and size in physical pixels, scale
// factor, and whether it is the primary one.
[[nodiscard]] lib::Monitor describe_monitor(GdkMonitor* monitor);

// Runs `work` on the main loop: at once when called there, else as soon as the loop
// gets to it.
void on_main_thread(std::function<void()> work);

// Runs `work` on the main loop and waits for it: at once when called there.
void on_main_thread_and_wait(const std::function<void()>& work);

} // namespace tq::platform
