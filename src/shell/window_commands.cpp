/*
 * Registers immediate commands that give the page the main window's state and controls as JSON.
 * Each handler reads its arguments with lib::Args, calls one lib::Shell method and converts the
 * result with the local *_json helpers. Control commands pass their void result through done, so
 * they answer JSON null on success or the shell's error otherwise. The handlers capture app.shell
 * by reference, so it must outlive the registered commands.
 */
#include "shell/window_commands.h"

#include "app_config/identity.h"
#include "core/try.h"

namespace tq::shell {
namespace {

// TRY returns the shell's error at once; only a success reaches the null answer.
Result<Json> done(Result<void> outcome) {
    TRY(std::move(outcome));
    return Json(nullptr);
}

// Any theme other than Dark is reported as "light".
const char* theme_name(lib::Theme theme) { return theme == lib::Theme::Dark ? "dark" : "light"; }

Json point_json(lib::Point point) { return Json{{"x", point.x}, {"y", point.y}}; }

Json rect_json(const lib::Rect& rect) {
    return Json{{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

// Unlike rect_json's flat object, the monitor's area is split into a position object and a size
// object.
Json monitor_json(const lib::Monitor& monitor) {
    return Json{{"name", monitor.name},
                {"position", point_json({monitor.area.x, monitor.area.y})},
                {"size", Json{{"width", monitor.area.width}, {"height", monitor.area.height}}},
                {"scale_factor", monitor.scale_factor},
                {"primary", monitor.primary}};
}

Json window_info_json(const lib::WindowInfo& info) {
    Json monitors = Json::array();
    for (const auto& monitor : info.monitors) monitors.push_back(monitor_json(monitor));
    // The label comes from the configured main window label rather than from the queried info.
    return Json{{"label", std::string(app_config::main_window_label)},
                {"title", info.title},
                {"scale_factor", info.scale_factor},
                {"inner", rect_json(info.inner)},
                {"outer", rect_json(info.outer)},
                {"visible", info.visible},
                {"focused", info.focused},
                {"maximized", info.maximized},
                {"minimized", info.minimized},
                {"fullscreen", info.fullscreen},
                {"decorated", info.decorated},
                {"resizable", info.resizable},
                {"current_monitor", info.current_monitor ? monitor_json(*info.current_monitor) : Json(nullptr)},
                {"monitors", std::move(monitors)}};
}

} // namespace

void register_window_commands(lib::App& app) {
    lib::Shell& shell = app.shell;
    app.commands.add_immediate("window_info", [&shell](const lib::Call&) -> Result<Json> {
        auto info = TRY(shell.main_window_info());
        return window_info_json(info);
    });
    app.commands.add_immediate("window_set_size", [&shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        // size[0] receives the width and size[1] the height, in the order of keys.
        double size[2] = {};
        const char* keys[2] = {"width", "height"};
        for (int i = 0; i < 2; ++i) {
            auto value = TRY(args.number(keys[i]));
            // The negated range test also refuses NaN, because every comparison with NaN is false.
            // 0.5 is refused, while 1 and 100000 are accepted.
            if (!(value >= 1 && value <= 100000)) {
                return fail(args.invalid(keys[i], "expected a size from 1 to 100000 logical pixels"));
            }
            size[i] = value;
        }
        return done(shell.set_main_window_size(size[0], size[1]));
    });
    app.commands.add_immediate("window_toggle_maximize", [&shell](const lib::Call&) -> Result<Json> {
        return done(shell.toggle_main_window_maximize());
    });
    app.commands.add_immediate("window_start_dragging", [&shell](const lib::Call&) -> Result<Json> {
        return done(shell.start_main_window_dragging());
    });
    app.commands.add_immediate("window_set_theme", [&shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        // A missing theme leaves name empty. It matches neither string and reaches set_theme as an
        // empty optional; any other string is refused.
        auto name = TRY(args.optional_string("theme"));
        std::optional<lib::Theme> theme;
        if (name == "dark") theme = lib::Theme::Dark;
        else if (name == "light") theme = lib::Theme::Light;
        else if (name) return fail(args.invalid("theme", "expected light, dark or null"));
        return done(shell.set_theme(theme));
    });
    app.commands.add_immediate("window_theme", [&shell](const lib::Call&) -> Result<Json> {
        auto theme = TRY(shell.theme());
        return Json(theme_name(theme));
    });
    app.commands.add_immediate("window_cursor_position", [&shell](const lib::Call&) -> Result<Json> {
        auto point = TRY(shell.cursor_position());
        return point_json(point);
    });
    app.commands.add_immediate("window_monitor_from_point", [&shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        // Unlike the window size, the coordinates are passed on without a range check.
        auto x = TRY(args.number("x"));
        auto y = TRY(args.number("y"));
        auto monitor = TRY(shell.monitor_from_point(x, y));
        // A point outside every monitor gives no monitor and is answered as null.
        return monitor ? monitor_json(*monitor) : Json(nullptr);
    });
}

} // namespace tq::shell
