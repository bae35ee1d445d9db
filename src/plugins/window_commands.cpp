/*
 * Registers the page's window commands, each of which forwards to the shell's main window after
 * validating any arguments. Commands that only act return null on success through done, while
 * queries return whatever the shell produces. The shell is captured by reference, so it must
 * outlive the command table.
 */
#include "plugins/window_commands.h"

namespace tq::plugins {
namespace {

// Turns a void result into JSON null, or passes its error through unchanged.
Result<Json> done(Result<void> outcome) {
    if (!outcome) return fail(outcome.error());
    return Json(nullptr);
}

// Any theme other than Dark is named light.
const char* theme_name(lib::Theme theme) { return theme == lib::Theme::Dark ? "dark" : "light"; }

} // namespace

void register_window_commands(lib::App& app) {
    lib::Shell& shell = app.shell;
    app.commands.add_immediate("window_info", [&shell](const lib::Call&) -> Result<Json> {
        return shell.main_window_info();
    });
    app.commands.add_immediate("window_set_size", [&shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        // Width and height are read in that order, and the first bad value fails the call before
        // any resize.
        double size[2] = {};
        const char* keys[2] = {"width", "height"};
        for (int i = 0; i < 2; ++i) {
            auto value = args.number(keys[i]);
            if (!value) return fail(value.error());
            // The negated range test also refuses NaN, because every comparison with NaN is false.
            if (!(*value >= 1 && *value <= 100000)) {
                return fail(args.invalid(keys[i], "expected a size from 1 to 100000 logical pixels"));
            }
            size[i] = *value;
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
        auto name = args.optional_string("theme");
        if (!name) return fail(name.error());
        std::optional<lib::Theme> theme;
        // An absent or null theme leaves theme empty, and set_theme receives an empty optional;
        // any other string is refused.
        if (*name == "dark") theme = lib::Theme::Dark;
        else if (*name == "light") theme = lib::Theme::Light;
        else if (*name) return fail(args.invalid("theme", "expected light, dark or null"));
        return done(shell.set_theme(theme));
    });
    app.commands.add_immediate("window_theme", [&shell](const lib::Call&) -> Result<Json> {
        auto theme = shell.theme();
        if (!theme) return fail(theme.error());
        return Json(theme_name(*theme));
    });
    app.commands.add_immediate("window_cursor_position", [&shell](const lib::Call&) -> Result<Json> {
        return shell.cursor_position();
    });
    app.commands.add_immediate("window_monitor_from_point", [&shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto x = args.number("x");
        if (!x) return fail(x.error());
        auto y = args.number("y");
        if (!y) return fail(y.error());
        // The coordinates are passed on as given, with no range check.
        return shell.monitor_from_point(*x, *y);
    });
}

} // namespace tq::plugins
