/*
 * Saves and restores the main window's size, position and state in a JSON file, kept under the
 * "main" key. `track` makes every configure event call `remember_normal_geometry`, which records
 * position and size only while the window is not maximized, fullscreen or iconified, so the size
 * to come back to survives those states. `restore` reads the file before the window is shown, and
 * `save` writes it at exit or on hide. Sizes and positions are stored multiplied by the widget's
 * scale factor and divided by it again on restore. `clamp_oversized` runs after `restore` and
 * shrinks a window too large for its monitor.
 */
#include "platform/linux/window_state.h"

#include <fstream>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "lib/geometry.h"

namespace tq::platform {
namespace {

constexpr const char* label = "main";

// An unrealized window has no GdkWindow and no state yet, so it counts as normal.
bool is_normal(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return true;
    const GdkWindowState state = gdk_window_get_state(gdk);
    return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
}

gboolean configured(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<WindowState*>(data)->remember_normal_geometry(GTK_WINDOW(widget));
    // FALSE lets the configure event reach GTK's own handlers too.
    return FALSE;
}

GdkMonitor* monitor_for(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    // A mapped window asks GDK directly; an unmapped one is placed by its centre, e.g. position
    // (100, 50) and size 800×600 test the point (500, 350).
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)); gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        return gdk_display_get_monitor_at_window(display, gdk);
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    return gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
}

bool on_some_monitor(GtkWindow* window, int x, int y) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        // Half-open bounds: with a monitor at x 0 and width 1920, x 1920 already lies outside it.
        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) return true;
    }
    return false;
}

} // namespace

void WindowState::track(GtkWindow* window) {
    // `this` is handed to the signal, so the WindowState must outlive the window's configure
    // events.
    g_signal_connect(window, "configure-event", G_CALLBACK(configured), this);
}

void WindowState::remember_normal_geometry(GtkWindow* window) {
    if (!is_normal(window)) return;
    gtk_window_get_position(window, &m_x, &m_y);
    gtk_window_get_size(window, &m_width, &m_height);
    m_known = true;
}

void WindowState::restore(GtkWindow* window) {
    std::ifstream in(m_file);
    // A missing or unreadable file, or malformed JSON, leaves the window untouched.
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object() || !parsed->contains(label) || !(*parsed)[label].is_object()) return;
    const Json& state = (*parsed)[label];
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    auto number = [&](const char* key) -> std::optional<int> {
        if (!state.contains(key) || !state[key].is_number_integer()) return std::nullopt;
        return static_cast<int>(state[key].get<std::int64_t>());
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
        if (!state.contains(key) || !state[key].is_boolean()) return std::nullopt;
        return state[key].get<bool>();
    };
    if (auto decorated = flag("decorated")) gtk_window_set_decorated(window, *decorated);
    auto width = number("width");
    auto height = number("height");
    if (width && height && *width > 0 && *height > 0) {
        // With scale 2, a saved width of 2400 becomes 1200.
        gtk_window_resize(window, *width / scale, *height / scale);
        m_width = *width / scale;
        m_height = *height / scale;
    }
    auto x = number("x");
    auto y = number("y");
    // A saved position on no current monitor is dropped so the window is not placed off screen.
    if (x && y && on_some_monitor(window, *x / scale, *y / scale)) {
        gtk_window_move(window, *x / scale, *y / scale);
        m_x = *x / scale;
        m_y = *y / scale;
        // Geometry counts as known only when position and size were both accepted, so a partial
        // entry is never saved back as if complete.
        m_known = width && height;
    }
    if (flag("maximized").value_or(false)) {
        gtk_window_maximize(window);
        m_restored_maximized = true;
    }
    if (flag("fullscreen").value_or(false)) gtk_window_fullscreen(window);
    if (flag("visible").value_or(false) && !gtk_widget_get_visible(GTK_WIDGET(window))) {
        gtk_widget_show(GTK_WIDGET(window));
    }
}

void WindowState::save(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    if (is_normal(window)) remember_normal_geometry(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    Json entry{{"width", m_width * scale},
               {"height", m_height * scale},
               {"x", m_x * scale},
               {"y", m_y * scale},
               {"maximized", (state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
               {"visible", gtk_widget_get_visible(widget) == TRUE},
               {"decorated", gtk_window_get_decorated(window) == TRUE},
               {"fullscreen", (state & GDK_WINDOW_STATE_FULLSCREEN) != 0}};
    // Until some normal geometry has been seen, nothing is written, so an earlier file is not
    // overwritten with zeros; directory and write failures are ignored.
    if (!m_known) return;
    std::error_code ignored;
    std::filesystem::create_directories(m_file.parent_path(), ignored);
    (void)files::replace_file(m_file, dump_json(Json{{label, entry}}) + "\n");
}

void clamp_oversized(GtkWindow* window, bool maximized) {
    GdkMonitor* monitor = monitor_for(window);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    int width = 0, height = 0;
    // A maximized window is measured as filling its monitor's area.
    if (maximized) {
        width = area.width;
        height = area.height;
    } else {
        gtk_window_get_size(window, &width, &height);
    }
    auto clamped = lib::oversize_clamp({double(width) * scale, double(height) * scale},
                                       {double(area.width) * scale, double(area.height) * scale}, double(scale));
    if (!clamped) return;
    gtk_window_unmaximize(window);
    const int new_width = static_cast<int>(clamped->width);
    const int new_height = static_cast<int>(clamped->height);
    gtk_window_resize(window, new_width, new_height);
    // The clamped window is centred on its monitor: on a 1920-wide monitor at x 0, width 1600
    // gives x 160.
    gtk_window_move(window, area.x + (area.width - new_width) / 2, area.y + (area.height - new_height) / 2);
}

} // namespace tq::platform
