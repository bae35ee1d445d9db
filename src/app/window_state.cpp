/*
 * Persists and reapplies the main window's geometry, converting with the frame's scale factor
 * between the physical pixels kept in the file and the logical pixels the backend sizes and moves
 * in. remember_normal_geometry tracks the last unmaximized geometry in memory, save writes it with
 * the current flags under the "main" key, and restore reads it back, ignoring a position that lies
 * on no monitor. clamp_oversized runs after restore and shrinks a window too large for its
 * monitor.
 */
#include "app/window_state.h"

#include <algorithm>
#include <fstream>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "lib/geometry.h"

namespace tq::app {
namespace {

constexpr const char* label = "main";

bool is_normal(const lib::WindowFrame& frame) { return !frame.maximized && !frame.fullscreen && !frame.minimized; }

// Half-open test: a point on a monitor's right or bottom edge counts as off it, e.g. x 1920 on an
// area from 0 with width 1920.
bool on_some_monitor(lib::WindowBackend& window, int x, int y) {
    return std::ranges::any_of(window.monitor_areas(), [&](const lib::Rect& area) {
        return x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
    });
}

} // namespace

void WindowState::remember_normal_geometry(lib::WindowBackend& window) {
    const lib::WindowFrame frame = window.frame();
    if (!is_normal(frame)) return;
    m_x = frame.x;
    m_y = frame.y;
    m_width = frame.width;
    m_height = frame.height;
    m_known = true;
}

void WindowState::restore(lib::WindowBackend& window) {
    std::ifstream in(m_file);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object() || !parsed->contains(label) || !(*parsed)[label].is_object()) return;
    const Json& state = (*parsed)[label];
    // Divisor for the stored physical values, at least 1 so a zero or negative scale cannot divide
    // by zero; e.g. a stored width of 2560 at scale 2 resizes to 1280.
    const int scale = std::max(1, window.frame().scale_factor);
    auto number = [&](const char* key) -> std::optional<int> {
        if (!state.contains(key) || !state[key].is_number_integer()) return std::nullopt;
        return static_cast<int>(state[key].get<std::int64_t>());
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
        if (!state.contains(key) || !state[key].is_boolean()) return std::nullopt;
        return state[key].get<bool>();
    };
    if (auto decorated = flag("decorated")) window.set_decorated(*decorated);
    auto width = number("width");
    auto height = number("height");
    if (width && height && *width > 0 && *height > 0) {
        window.resize_window(*width / scale, *height / scale);
        m_width = *width / scale;
        m_height = *height / scale;
    }
    auto x = number("x");
    auto y = number("y");
    if (x && y && on_some_monitor(window, *x / scale, *y / scale)) {
        window.move_window(*x / scale, *y / scale);
        m_x = *x / scale;
        m_y = *y / scale;
        // Geometry becomes known only when the size was restored too, so a position alone does not
        // let save write a zero width and height.
        m_known = width && height;
    }
    if (flag("maximized").value_or(false)) {
        window.set_maximized(true);
        m_restored_maximized = true;
    }
    if (flag("fullscreen").value_or(false)) window.set_fullscreen(true);
    if (flag("visible").value_or(false) && !window.frame().visible) window.show_window();
}

void WindowState::save(lib::WindowBackend& window) {
    const lib::WindowFrame before = window.frame();
    const int scale = std::max(1, before.scale_factor);
    if (is_normal(before)) remember_normal_geometry(window);
    const lib::WindowFrame frame = window.frame();
    // Stored values are logical size times scale: 1280 at scale 2 is written as 2560, which
    // restore divides back.
    Json entry{{"width", m_width * scale},
               {"height", m_height * scale},
               {"x", m_x * scale},
               {"y", m_y * scale},
               {"maximized", frame.maximized},
               {"visible", frame.visible},
               {"decorated", frame.decorated},
               {"fullscreen", frame.fullscreen}};
    // The entry is built first, but nothing is written until some normal geometry has been seen,
    // leaving any existing file untouched.
    if (!m_known) return;
    std::error_code ignored;
    std::filesystem::create_directories(m_file.parent_path(), ignored);
    (void)files::replace_file(m_file, dump_json(Json{{label, entry}}) + "\n");
}

void clamp_oversized(lib::WindowBackend& window, bool maximized) {
    const auto monitor = window.window_monitor();
    if (!monitor) return;
    const lib::Rect& area = monitor->area;
    const int scale = std::max(1, monitor->scale_factor);
    int width = area.width;
    int height = area.height;
    // A maximized window is judged by the whole monitor area, since its own frame size may not be
    // settled yet.
    if (!maximized) {
        const lib::WindowFrame frame = window.frame();
        width = frame.width;
        height = frame.height;
    }
    auto clamped = lib::oversize_clamp({double(width) * scale, double(height) * scale},
                                       {double(area.width) * scale, double(area.height) * scale}, double(scale));
    if (!clamped) return;
    window.set_maximized(false);
    const int new_width = static_cast<int>(clamped->width);
    const int new_height = static_cast<int>(clamped->height);
    window.resize_window(new_width, new_height);
    // Centres on the monitor: a 1600-wide window on a 1920-wide area starting at x 0 lands at x
    // 160.
    window.move_window(area.x + (area.width - new_width) / 2, area.y + (area.height - new_height) / 2);
}

} // namespace tq::app
