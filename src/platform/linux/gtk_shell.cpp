#include "platform/linux/gtk_shell.h"

#include <functional>
#include <string>

namespace tq::platform {
namespace {

gboolean run_work(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

void on_main_thread(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)),
                               delete_work);
}

void GtkDesktop::set_main_window(GtkWindow* window, WebKitWebView* view) {
    m_window = window;
    m_view = view;
}

void GtkDesktop::show_main_window() {
    on_main_thread([this] {
        if (m_window == nullptr) return;
        gtk_window_deiconify(m_window);
        gtk_widget_show(GTK_WIDGET(m_window));
        gtk_window_present(m_window);
    });
}

void GtkDesktop::hide_main_window() {
    on_main_thread([this] {
        if (m_window != nullptr) gtk_widget_hide(GTK_WIDGET(m_window));
    });
}

void GtkDesktop::request_exit(int code) {
    m_exit_code = code;
    on_main_thread([] { gtk_main_quit(); });
}

void GtkDesktop::emit(std::string_view event, const Json& payload) {
    // The page installs its dispatcher on load; before that, events have no listener.
    std::string script = "window.__TQ__&&window.__TQ__.dispatch(" + dump_json(Json(std::string(event))) + "," +
                         dump_json(payload) + ")";
    on_main_thread([this, script = std::move(script)] {
        if (m_view == nullptr) return;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

} // namespace tq::platform
