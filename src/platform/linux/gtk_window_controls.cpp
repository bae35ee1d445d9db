// The main window's controls and the display queries the page may use.
#include <cctype>
#include <cmath>

#include "platform/linux/gtk_shell.h"

namespace tq::platform {
namespace {

const char* const no_main_window = "there is no main window";

bool ends_with_dark(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.ends_with("-dark") || name.ends_with(":dark");
}

GdkDevice* pointer_of(GdkDisplay* display) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

} // namespace

lib::Monitor describe_monitor(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {model != nullptr ? model : "",
            {area.x * scale, area.y * scale, area.width * scale, area.height * scale},
            scale,
            gdk_monitor_is_primary(monitor) == TRUE};
}

Result<void> GtkDesktop::set_main_window_size(double width, double height) {
    Result<void> outcome = fail(no_main_window);
    on_main_thread_and_wait([&] {
        if (m_window == nullptr) return;
        // The window's geometry hints keep it at its minimum size or more.
        gtk_window_resize(m_window, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
        outcome = {};
    });
    return outcome;
}

Result<void> GtkDesktop::toggle_main_window_maximize() {
    Result<void> outcome = fail(no_main_window);
    on_main_thread_and_wait([&] {
        if (m_window == nullptr) return;
        if (gtk_window_is_maximized(m_window)) gtk_window_unmaximize(m_window);
        else gtk_window_maximize(m_window);
        outcome = {};
    });
    return outcome;
}

Result<void> GtkDesktop::start_main_window_dragging() {
    Result<void> outcome = fail(no_main_window);
    on_main_thread_and_wait([&] {
        if (m_window == nullptr) return;
        if (!gtk_widget_get_visible(GTK_WIDGET(m_window))) {
            outcome = fail("the main window is hidden");
            return;
        }
        GdkDevice* pointer = pointer_of(gtk_widget_get_display(GTK_WIDGET(m_window)));
        if (pointer == nullptr) {
            outcome = fail("there is no pointer to drag with");
            return;
        }
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The page asks while the primary button is down on its own title bar.
        gtk_window_begin_move_drag(m_window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        outcome = {};
    });
    return outcome;
}

Result<void> GtkDesktop::set_theme(std::optional<lib::Theme> theme) {
    Result<void> outcome = fail(no_main_window);
    on_main_thread_and_wait([&] {
        GtkSettings* settings = gtk_settings_get_default();
        if (m_window == nullptr || settings == nullptr) return;
        gboolean prefers_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
        if (!m_desktop_prefers_dark) m_desktop_prefers_dark = prefers_dark == TRUE;
        const bool dark = theme ? *theme == lib::Theme::Dark : *m_desktop_prefers_dark;
        // The web view follows the toolkit's preference for the page's colour scheme.
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        outcome = {};
    });
    return outcome;
}

Result<lib::Theme> GtkDesktop::theme() {
    Result<lib::Theme> outcome = fail(no_main_window);
    on_main_thread_and_wait([&] {
        GtkSettings* settings = gtk_settings_get_default();
        if (m_window == nullptr || settings == nullptr) return;
        gboolean prefers_dark = FALSE;
        char* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, "gtk-theme-name", &name, nullptr);
        const bool dark = prefers_dark == TRUE || (name != nullptr && ends_with_dark(name));
        g_free(name);
        outcome = dark ? lib::Theme::Dark : lib::Theme::Light;
    });
    return outcome;
}

Result<lib::Point> GtkDesktop::cursor_position() {
    Result<lib::Point> outcome = fail("there is no display");
    on_main_thread_and_wait([&] {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = display != nullptr ? pointer_of(display) : nullptr;
        if (pointer == nullptr) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
        outcome = lib::Point{x * scale, y * scale};
    });
    return outcome;
}

Result<std::optional<lib::Monitor>> GtkDesktop::monitor_from_point(double x, double y) {
    Result<std::optional<lib::Monitor>> outcome = fail("there is no display");
    on_main_thread_and_wait([&] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return;
        outcome = std::optional<lib::Monitor>();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            const double scale = gdk_monitor_get_scale_factor(monitor);
            if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
                y < (area.y + area.height) * scale) {
                outcome = std::optional<lib::Monitor>(describe_monitor(monitor));
                return;
            }
        }
    });
    return outcome;
}

} // namespace tq::platform
