#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "lib/events.h"
#include "lib/page_events.h"
#include "lib/shell.h"
#include "lib/window_backend.h"

namespace tq::lib {

// The shell features see, over any window backend: every method may be called from any
// thread and is handed to the UI thread here; the rules (what needs a main window or a
// tray, and the errors when there is none) are kept here too, so that a backend only
// converts. Emitted events wait in `page_events` for the page to ask for them.
class DesktopShell final : public Shell, public Events {
public:
    // `product_name` titles message boxes that have no title of their own.
    DesktopShell(WindowBackend& backend, std::string product_name)
        : m_backend(backend), m_product_name(std::move(product_name)) {}
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    void request_restart() override;
    Result<WindowInfo> main_window_info() override;
    Result<void> set_main_window_size(double width, double height) override;
    Result<void> toggle_main_window_maximize() override;
    Result<void> start_main_window_dragging() override;
    Result<void> set_theme(std::optional<Theme> theme) override;
    Result<Theme> theme() override;
    Result<Point> cursor_position() override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;

    void show_tray(std::string tooltip, std::vector<MenuEntry> menu,
                   std::function<void(const std::string&)> on_entry) override;
    Result<void> set_tray_menu(std::vector<MenuEntry> menu) override;
    void set_tray_tooltip(std::string tooltip) override;
    void set_badge_count(unsigned count) override;

    void choose_save_path(SaveDialog dialog,
                          std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;
    void choose_open_paths(OpenDialog dialog,
                           std::move_only_function<void(std::vector<std::filesystem::path>)> done) override;
    void show_message(MessageBox box, std::move_only_function<void(bool)> done) override;
    Result<void> notify(const std::string& title, const std::string& body) override;
    bool notifications_available() override;
    Result<void> open_url(const std::string& url) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;

    void emit(std::string_view event, const Json& payload) override;
    [[nodiscard]] PageEvents& page_events() { return m_page_events; }

    // What the loop ended with: the code given to the exit request, and whether a
    // restart was asked for.
    [[nodiscard]] int exit_code() const { return m_exit_code.load(); }
    [[nodiscard]] bool restart_requested() const { return m_restart.load(); }

private:
    // Runs `work` on the UI thread and waits for it: at once when called there.
    void on_ui_thread_and_wait(const std::function<void()>& work);
    // What `work` answers on the UI thread while the main window exists; without one,
    // "there is no main window".
    template <typename T, typename Work>
    Result<T> with_main_window(Work work);

    WindowBackend& m_backend;
    std::string m_product_name;
    PageEvents m_page_events;
    std::atomic<int> m_exit_code{0};
    std::atomic<bool> m_restart{false};
    // The desktop's own dark-theme preference, kept when the page first chooses a theme
    // (UI thread only).
    std::optional<bool> m_desktop_prefers_dark;
};

} // namespace tq::lib
