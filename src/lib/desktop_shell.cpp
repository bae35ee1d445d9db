/*
 * Carries out every shell request on the backend's UI thread: calls with an answer go through
 * on_ui_thread_and_wait, which runs the work at once on that thread and otherwise dispatches it
 * and blocks on a promise, while calls without an answer are only dispatched. with_main_window
 * adds the missing-window error on top of that wait. Exit and restart requests are stored in
 * atomics before the quit is dispatched, so they can be read once the loop ends. Emitted events go
 * to the page-event queue.
 */
#include "lib/desktop_shell.h"

#include <cmath>
#include <future>

namespace tq::lib {
namespace {

constexpr const char* no_main_window = "there is no main window";
constexpr const char* no_display = "there is no display";

} // namespace

void DesktopShell::on_ui_thread_and_wait(const std::function<void()>& work) {
    // Running at once on the UI thread matters: dispatching from there and then waiting would
    // block the very thread that must run the job.
    if (m_backend.on_ui_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    // The job captures `work` and `done` by reference, which holds only because this frame stays
    // blocked on the future until the job has set it.
    m_backend.dispatch([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

template <typename T, typename Work>
Result<T> DesktopShell::with_main_window(Work work) {
    // Starts as the error and is overwritten only when a window exists; the job writes this local
    // through a reference that the wait keeps alive.
    Result<T> outcome = fail(no_main_window);
    on_ui_thread_and_wait([&] {
        if (m_backend.has_window()) outcome = work();
    });
    return outcome;
}

void DesktopShell::show_main_window() {
    // Not waited for, so the window check happens later on the UI thread, and a missing window is
    // ignored silently.
    m_backend.dispatch([this] {
        if (m_backend.has_window()) m_backend.present_window();
    });
}

void DesktopShell::hide_main_window() {
    m_backend.dispatch([this] {
        if (m_backend.has_window()) m_backend.hide_window();
    });
}

void DesktopShell::request_exit(int code) {
    // Stored before the quit is dispatched, so whoever reads exit_code() after the loop ends sees
    // this value.
    m_exit_code = code;
    m_backend.dispatch([this] { m_backend.quit(); });
}

void DesktopShell::request_restart() {
    // The flag is set before the exit is requested, so a loop that ends on this quit already sees
    // the restart; a restart always exits with code 0.
    m_restart = true;
    request_exit(0);
}

Result<WindowInfo> DesktopShell::main_window_info() {
    return with_main_window<WindowInfo>([&] { return m_backend.describe_window(); });
}

Result<void> DesktopShell::set_main_window_size(double width, double height) {
    return with_main_window<void>([&]() -> Result<void> {
        // Rounded to the nearest pixel, halves away from zero: 800.5 gives 801, and 599.4 gives
        // 599.
        m_backend.resize_window(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
        return {};
    });
}

Result<void> DesktopShell::toggle_main_window_maximize() {
    return with_main_window<void>([&]() -> Result<void> {
        // The state is read and flipped within one UI-thread job, so no other UI-thread change can
        // come between the read and the write.
        m_backend.set_maximized(!m_backend.frame().maximized);
        return {};
    });
}

Result<void> DesktopShell::start_main_window_dragging() {
    return with_main_window<void>([&]() -> Result<void> {
        // The page asks while the primary button is down on its own title bar.
        if (!m_backend.frame().visible) return fail("the main window is hidden");
        // The backend's own result is passed on, so a drag that cannot start reaches the page as
        // an error.
        return m_backend.begin_move_drag();
    });
}

Result<void> DesktopShell::set_theme(std::optional<Theme> theme) {
    return with_main_window<void>([&]() -> Result<void> {
        const std::optional<bool> prefers_dark = m_backend.prefers_dark();
        // A backend that cannot report the preference is treated as having no window.
        if (!prefers_dark) return fail(no_main_window);
        // Captured only on the first call, before this method ever overrides it, so an empty theme
        // can restore it later: on a dark desktop, Light followed by no theme gives dark again.
        if (!m_desktop_prefers_dark) m_desktop_prefers_dark = *prefers_dark;
        m_backend.set_prefers_dark(theme ? *theme == Theme::Dark : *m_desktop_prefers_dark);
        return {};
    });
}

Result<Theme> DesktopShell::theme() {
    return with_main_window<Theme>([&]() -> Result<Theme> {
        auto dark = m_backend.theme_is_dark();
        // An unknown theme state is reported as the missing-window error.
        if (!dark) return fail(no_main_window);
        return *dark ? Theme::Dark : Theme::Light;
    });
}

Result<Point> DesktopShell::cursor_position() {
    Result<Point> outcome = fail(no_display);
    on_ui_thread_and_wait([&] {
        // The error stays unless the backend knows where the pointer is.
        if (auto position = m_backend.pointer_position()) outcome = *position;
    });
    return outcome;
}

Result<std::optional<Monitor>> DesktopShell::monitor_from_point(double x, double y) {
    Result<std::optional<Monitor>> outcome = fail(no_display);
    on_ui_thread_and_wait([&] {
        auto monitors = m_backend.monitors();
        if (!monitors) return;
        // Once the monitor list is known the answer becomes an empty optional, so a point on no
        // monitor succeeds with nothing, while an unknown list stays an error.
        outcome = std::optional<Monitor>();
        for (auto& monitor : *monitors) {
            const Rect& area = monitor.area;
            // Areas are half-open: with one monitor spanning x 0 to 1920 and the next starting at
            // 1920, the point x = 1920 belongs to the second. The first match wins.
            if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) {
                outcome = std::optional<Monitor>(std::move(monitor));
                return;
            }
        }
    });
    return outcome;
}

void DesktopShell::show_tray(std::string tooltip, std::vector<MenuEntry> menu,
                             std::function<void(const std::string&)> on_entry) {
    // The wait keeps `tooltip` and `menu` alive while the job reads them by reference.
    on_ui_thread_and_wait([&] {
        // A click on the icon itself, where the tray reports one, brings the window back.
        m_backend.create_tray(tooltip, menu, std::move(on_entry), [this] { show_main_window(); });
    });
}

Result<void> DesktopShell::set_tray_menu(std::vector<MenuEntry> menu) {
    // Stays an error unless a tray exists, as set_tray_menu does not create one.
    Result<void> outcome = fail("no tray");
    on_ui_thread_and_wait([&] {
        if (m_backend.has_tray()) outcome = m_backend.set_tray_menu(menu);
    });
    return outcome;
}

void DesktopShell::set_tray_tooltip(std::string tooltip) {
    // The tooltip is moved into the job because this call does not wait, so the job must own its
    // string.
    m_backend.dispatch([this, tooltip = std::move(tooltip)] {
        if (m_backend.has_tray()) m_backend.set_tray_tooltip(tooltip);
    });
}

void DesktopShell::set_badge_count(unsigned count) {
    // Dispatched with no check for a window or a tray.
    m_backend.dispatch([this, count] { m_backend.set_badge_count(count); });
}

void DesktopShell::choose_save_path(SaveDialog dialog,
                                    std::move_only_function<void(std::optional<std::filesystem::path>)> done) {
    // The work is copied into a std::function, which needs a copyable callable: the
    // answer travels through a shared slot.
    auto answer = std::make_shared<decltype(done)>(std::move(done));
    // Not waited for: the dialog's answer comes later, through `done`.
    m_backend.dispatch([this, dialog = std::move(dialog), answer]() mutable {
        m_backend.save_dialog(std::move(dialog), std::move(*answer));
    });
}

void DesktopShell::choose_open_paths(OpenDialog dialog,
                                     std::move_only_function<void(std::vector<std::filesystem::path>)> done) {
    auto answer = std::make_shared<decltype(done)>(std::move(done));
    m_backend.dispatch([this, dialog = std::move(dialog), answer]() mutable {
        m_backend.open_dialog(std::move(dialog), std::move(*answer));
    });
}

void DesktopShell::show_message(MessageBox box, std::move_only_function<void(bool)> done) {
    // A box without a title gets the product name.
    if (box.title.empty()) box.title = m_product_name;
    auto answer = std::make_shared<decltype(done)>(std::move(done));
    m_backend.dispatch([this, box = std::move(box), answer]() mutable {
        m_backend.message_dialog(std::move(box), std::move(*answer));
    });
}

Result<void> DesktopShell::notify(const std::string& title, const std::string& body) {
    // Called on the caller's thread, not dispatched; the same holds for the three calls that
    // follow.
    return m_backend.notify(title, body);
}

bool DesktopShell::notifications_available() { return m_backend.notifications_available(); }

Result<void> DesktopShell::open_url(const std::string& url) { return m_backend.open_url(url); }

Result<void> DesktopShell::reveal_path(const std::filesystem::path& path) { return m_backend.reveal_path(path); }

// The event is held in the queue until the page asks for it.
void DesktopShell::emit(std::string_view event, const Json& payload) { m_page_events.push(event, payload); }

} // namespace tq::lib
