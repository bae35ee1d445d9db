#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "lib/events.h"
#include "lib/shell.h"

namespace tq::test {

struct RecordedEvent {
    std::string name;
    Json payload;
};

// An event sink that keeps what was emitted, for tests to look at or wait for.
class RecordingEvents final : public lib::Events {
public:
    void emit(std::string_view event, const Json& payload) override;

    [[nodiscard]] std::vector<RecordedEvent> events() const;
    [[nodiscard]] std::vector<RecordedEvent> named(std::string_view name) const;
    // Waits until `count` events of that name arrived; false on timeout.
    bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout);
    void clear();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

// A shell without windows that records what was asked of it. Dialogs answer with the
// values set beforehand (cancelled unless told otherwise); a tray exists unless
// `has_tray` is cleared.
class FakeShell final : public lib::Shell {
public:
    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    Result<void> set_tray_menu(std::vector<lib::MenuEntry> menu) override;
    void set_tray_tooltip(std::string tooltip) override;
    void set_badge_count(unsigned count) override;
    void choose_save_path(lib::SaveDialog dialog,
                          std::move_only_function<void(std::optional<std::filesystem::path>)> done) override;
    void choose_open_paths(lib::OpenDialog dialog,
                           std::move_only_function<void(std::vector<std::filesystem::path>)> done) override;
    void show_message(lib::MessageBox box, std::move_only_function<void(bool)> done) override;
    Result<void> notify(const std::string& title, const std::string& body) override;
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
    bool notifications_available() override;
    Result<void> open_url(const std::string& url) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;

    // Everything below is read and set by tests; calls may come from worker threads.
    std::mutex mutex;
    int shows = 0;
    int hides = 0;
    std::vector<int> exits;
    bool visible = true;

    bool has_tray = true;
    std::vector<lib::MenuEntry> tray_menu;
    std::string tray_tooltip = "Tessavel Quorvan";
    unsigned badge = 0;

    std::vector<lib::SaveDialog> save_dialogs;
    std::optional<std::filesystem::path> save_answer;
    std::vector<lib::OpenDialog> open_dialogs;
    std::vector<std::filesystem::path> open_answer;
    std::vector<lib::MessageBox> messages;
    bool message_answer = true;

    struct Notification {
        std::string title;
        std::string body;
    };
    std::vector<Notification> notifications;
    std::optional<std::string> notify_error;

    int restarts = 0;
    lib::WindowInfo window_info;
    // The tray icon's entry handler, once the tray was shown.
    std::function<void(const std::string&)> tray_entry_chosen;
    // Window changes in the order asked: "size 1000x700", "toggle maximize", "drag",
    // "theme dark" / "theme light" / "theme desktop".
    std::vector<std::string> window_changes;
    lib::Theme desktop_theme = lib::Theme::Light;
    std::optional<lib::Theme> chosen_theme;
    bool notification_service = true;
    std::vector<std::string> opened_urls;
    std::vector<std::filesystem::path> revealed;
};

} // namespace tq::test
