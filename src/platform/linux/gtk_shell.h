#pragma once

#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <string>
#include <webkit2/webkit2.h>

#include "lib/window_backend.h"
#include "platform/linux/rendering.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/tray.h"

namespace tq::platform {

// Window mode's primitives on GTK 3 and WebKitGTK (lib/window_backend.h): the main
// window with its web view, the tray icon, dialogs and notifications, the instance
// socket and the GLib main loop. It converts only; the rules are above it.
class GtkBackend final : public lib::WindowBackend {
public:
    // Tunes the allocator for window mode; made before anything else of window mode.
    GtkBackend();
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    Result<lib::InstanceClaim> claim_instance(const lib::Launch& launch) override;
    void serve_second_launches(std::function<void(lib::Launch)> handler) override;
    void release_instance() override;
    bool start() override;
    void on_termination_request(std::function<void()> handler) override;
    std::string restart(char** argv) override;

    void dispatch(std::function<void()> work) override;
    bool on_ui_thread() const override;
    void run() override;
    void quit() override;

    Result<void> create_window(const lib::WindowSetup& setup, const lib::Commands& commands,
                               lib::WindowHandlers handlers) override;
    bool has_window() const override { return m_window != nullptr; }
    void load(const std::string& url) override;
    void evaluate(const std::string& script) override;
    lib::WindowFrame frame() override;
    void show_window() override;
    void hide_window() override;
    void present_window() override;
    void resize_window(int width, int height) override;
    void move_window(int x, int y) override;
    void set_maximized(bool maximized) override;
    void set_fullscreen(bool fullscreen) override;
    void set_decorated(bool decorated) override;
    std::vector<lib::Rect> monitor_areas() override;
    std::optional<lib::MonitorArea> window_monitor() override;
    lib::WindowInfo describe_window() override;
    Result<void> begin_move_drag() override;

    std::optional<bool> prefers_dark() override;
    void set_prefers_dark(bool dark) override;
    std::optional<bool> theme_is_dark() override;
    std::optional<lib::Point> pointer_position() override;
    std::optional<std::vector<lib::Monitor>> monitors() override;

    void create_tray(const std::string& tooltip, const std::vector<lib::MenuEntry>& menu,
                     std::function<void(const std::string&)> on_entry, std::function<void()> on_activate) override;
    bool has_tray() const override { return m_tray != nullptr; }
    Result<void> set_tray_menu(const std::vector<lib::MenuEntry>& menu) override;
    void set_tray_tooltip(const std::string& tooltip) override;
    void set_badge_count(unsigned count) override;

    void save_dialog(lib::SaveDialog dialog,
                     std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;
    void open_dialog(lib::OpenDialog dialog,
                     std::move_only_function<void(std::vector<std::filesystem::path>)> done) override;
    void message_dialog(lib::MessageBox box, std::move_only_function<void(bool)> done) override;

    Result<void> notify(const std::string& title, const std::string& body) override;
    bool notifications_available() override;
    Result<void> open_url(const std::string& url) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;

    // The icon the tray shows when there is no main window to take it from; the backend
    // takes a reference.
    void set_tray_icon(GdkPixbuf* icon);

    // What the toolkit's signal handlers report to.
    [[nodiscard]] const lib::WindowHandlers& handlers() const { return m_handlers; }
    void menu_entry_chosen(const std::string& id);
    void termination_requested();

private:
    std::unique_ptr<SingleInstance> m_instance;
    Rendering m_rendering = Rendering::Accelerated;
    std::function<void()> m_on_termination;

    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    lib::WindowHandlers m_handlers;
    GdkPixbuf* m_icon = nullptr;

    std::unique_ptr<Tray> m_tray;
    std::function<void(const std::string&)> m_on_entry;
    std::mutex m_notify_mutex;
};

// A monitor as the page sees it: name, position and size in physical pixels, scale
// factor, and whether it is the primary one.
[[nodiscard]] lib::Monitor describe_monitor(GdkMonitor* monitor);

} // namespace tq::platform
