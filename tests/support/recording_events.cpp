/*
 * RecordingEvents and FakeShell record what the code under test does, each behind a single mutex,
 * so calls from worker threads and reads from the test thread don't race. Each emitted event goes
 * into a vector and wakes any wait_for caller. Readers get copies taken under the lock. FakeShell
 * appends each request to public vectors or counters. Its dialogs answer with the preset answer
 * fields and run the callback before returning.
 */
#include "support/recording_events.h"

namespace tq::test {

// Appends under the lock and notifies after releasing it, so a woken waiter can take the mutex at
// once. notify_all is needed because waiters may wait for different names.
void RecordingEvents::emit(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), payload});
    }
    m_changed.notify_all();
}

// Returns a copy, so the caller can inspect it while workers keep emitting.
std::vector<RecordedEvent> RecordingEvents::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Keeps emit order; a name never emitted gives an empty vector.
std::vector<RecordedEvent> RecordingEvents::named(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedEvent> out;
    for (const auto& event : m_events) {
        if (event.name == name) out.push_back(event);
    }
    return out;
}

// The predicate recounts every event of that name on each wake, so events emitted before the call
// count too, and a count of 0 returns true at once. It is checked before any waiting, which also
// covers spurious wakeups.
bool RecordingEvents::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& event : m_events) seen += event.name == name ? 1 : 0;
        return seen >= count;
    });
}

// Wakes no waiter; a later wait_for counts only events emitted after this.
void RecordingEvents::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

void FakeShell::show_main_window() {
    std::lock_guard lock(mutex);
    ++shows;
    visible = true;
}

void FakeShell::hide_main_window() {
    std::lock_guard lock(mutex);
    ++hides;
    visible = false;
}

void FakeShell::request_exit(int code) {
    std::lock_guard lock(mutex);
    exits.push_back(code);
}

// With has_tray false this fails and leaves tray_menu at its last value.
Result<void> FakeShell::set_tray_menu(std::vector<lib::MenuEntry> menu) {
    std::lock_guard lock(mutex);
    if (!has_tray) return fail("no tray");
    tray_menu = std::move(menu);
    return {};
}

// Without a tray the tooltip is dropped without an error, unlike set_tray_menu.
void FakeShell::set_tray_tooltip(std::string tooltip) {
    std::lock_guard lock(mutex);
    if (has_tray) tray_tooltip = std::move(tooltip);
}

void FakeShell::set_badge_count(unsigned count) {
    std::lock_guard lock(mutex);
    badge = count;
}

// The answer is copied under the lock, but done runs after the lock is released. A callback that
// calls back into this shell therefore doesn't block on the non-recursive mutex.
void FakeShell::choose_save_path(lib::SaveDialog dialog,
                                 std::move_only_function<void(std::optional<std::filesystem::path>)> done) {
    std::optional<std::filesystem::path> answer;
    {
        std::lock_guard lock(mutex);
        save_dialogs.push_back(std::move(dialog));
        answer = save_answer;
    }
    done(std::move(answer));
}

void FakeShell::choose_open_paths(lib::OpenDialog dialog,
                                  std::move_only_function<void(std::vector<std::filesystem::path>)> done) {
    std::vector<std::filesystem::path> answer;
    {
        std::lock_guard lock(mutex);
        open_dialogs.push_back(std::move(dialog));
        answer = open_answer;
    }
    done(std::move(answer));
}

void FakeShell::show_message(lib::MessageBox box, std::move_only_function<void(bool)> done) {
    bool answer = false;
    {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(box));
        answer = message_answer;
    }
    done(answer);
}

// While notify_error is set, nothing is recorded and the call fails with that text.
Result<void> FakeShell::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex);
    if (notify_error) return fail(*notify_error);
    notifications.push_back({title, body});
    return {};
}

void FakeShell::request_restart() {
    std::lock_guard lock(mutex);
    ++restarts;
}

Result<lib::WindowInfo> FakeShell::main_window_info() {
    std::lock_guard lock(mutex);
    return window_info;
}

Result<void> FakeShell::set_main_window_size(double width, double height) {
    std::lock_guard lock(mutex);
    window_changes.push_back("size " + std::to_string(int(width)) + "x" + std::to_string(int(height)));
    return {};
}

Result<void> FakeShell::toggle_main_window_maximize() {
    std::lock_guard lock(mutex);
    window_changes.push_back("toggle maximize");
    return {};
}

Result<void> FakeShell::start_main_window_dragging() {
    std::lock_guard lock(mutex);
    window_changes.push_back("drag");
    return {};
}

// An empty optional means follow the desktop and is logged as "theme desktop".
Result<void> FakeShell::set_theme(std::optional<lib::Theme> theme) {
    std::lock_guard lock(mutex);
    chosen_theme = theme;
    window_changes.push_back(std::string("theme ") +
                             (!theme ? "desktop" : *theme == lib::Theme::Dark ? "dark" : "light"));
    return {};
}

Result<lib::Theme> FakeShell::theme() {
    std::lock_guard lock(mutex);
    return chosen_theme.value_or(desktop_theme);
}

Result<lib::Point> FakeShell::cursor_position() { return lib::Point{10, 20}; }

// One 1920x1080 monitor at the origin: (1919, 1079) is on it, while (1920, 0) or (-1, 5) gives an
// empty optional rather than an error.
Result<std::optional<lib::Monitor>> FakeShell::monitor_from_point(double x, double y) {
    if (x < 0 || y < 0 || x >= 1920 || y >= 1080) return std::optional<lib::Monitor>();
    return std::optional<lib::Monitor>(lib::Monitor{"fake", {0, 0, 1920, 1080}, 1, true});
}

// Sets has_tray even if a test cleared it, and keeps on_entry in tray_entry_chosen so a test can
// call it to act as a menu click.
void FakeShell::show_tray(std::string tooltip, std::vector<lib::MenuEntry> menu,
                          std::function<void(const std::string&)> on_entry) {
    std::lock_guard lock(mutex);
    has_tray = true;
    tray_tooltip = std::move(tooltip);
    tray_menu = std::move(menu);
    tray_entry_chosen = std::move(on_entry);
}

bool FakeShell::notifications_available() {
    std::lock_guard lock(mutex);
    return notification_service;
}

Result<void> FakeShell::open_url(const std::string& url) {
    std::lock_guard lock(mutex);
    opened_urls.push_back(url);
    return {};
}

Result<void> FakeShell::reveal_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    revealed.push_back(path);
    return {};
}

} // namespace tq::test
