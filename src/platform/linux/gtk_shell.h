#pragma once

#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/events.h"
#include "lib/shell.h"

namespace tq::platform {

// The GTK side of the application: the main window with its web view, the event
// sink that calls into the page, and the loop's life. Every public method may be called
// from any thread; work on widgets is marshalled to the main loop.
class GtkDesktop final : public lib::Shell, public lib::Events {
public:
    GtkDesktop() = default;
    GtkDesktop(const GtkDesktop&) = delete;
    GtkDesktop& operator=(const GtkDesktop&) = delete;

    void set_main_window(GtkWindow* window, WebKitWebView* view);
    [[nodiscard]] GtkWindow* main_window() const { return m_window; }
    [[nodiscard]] WebKitWebView* main_view() const { return m_view; }

    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;
    void emit(std::string_view event, const Json& payload) override;

    [[nodiscard]] int exit_code() const { return m_exit_code.load(); }

private:
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::atomic<int> m_exit_code{0};
};

// Runs `work` on the main loop: at once when called there, else as soon as the loop
// gets to it.
void on_main_thread(std::function<void()> work);

} // namespace tq::platform
