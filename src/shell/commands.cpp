/*
 * Registers the shell's tray and window commands: the desktop commands first, then a start hook
 * that shows the tray icon, then immediate commands that show the window, rebuild the tray menu
 * and update the attention badge. Menu and tooltip are rebuilt each time from the items and counts
 * the call supplies; nothing is kept here between calls.
 */
#include "shell/commands.h"

#include "core/try.h"
#include "shell/desktop_commands.h"
#include "shell/tray_menu.h"

namespace tq::shell {
namespace {

// Each entry of `items` must be an object with string `id` and `label`; the first bad entry fails
// the whole call with an error naming `items`.
Result<std::vector<TrayItem>> decode_items(const lib::Args& args) {
    auto items = TRY(args.array("items"));
    std::vector<TrayItem> out;
    for (const auto& entry : items) {
        if (!entry.is_object()) return fail(args.invalid("items", "invalid type: " + json_kind(entry) + ", expected struct TrayItem"));
        for (const char* field : {"id", "label"}) {
            auto it = entry.find(field);
            if (it == entry.end()) return fail(args.invalid("items", std::string("missing field `") + field + "`"));
            if (!it->is_string()) {
                return fail(args.invalid("items", "invalid type: " + json_kind(*it) + ", expected a string"));
            }
        }
        // Fields other than id and label are ignored.
        out.push_back({entry["id"].get<std::string>(), entry["label"].get<std::string>()});
    }
    return out;
}

} // namespace

void register_commands(lib::App& app) {
    register_desktop_commands(app);

    // The tray icon starts with the window, with nothing waiting yet.
    app.on_start([&app](const lib::Launch&) {
        // Both lambdas capture app by reference, and the menu callback runs later, so app must
        // outlive the tray icon.
        app.shell.show_tray(tray_tooltip(0), build_tray_menu({}, 0),
                            [&app](const std::string& id) { menu_entry_chosen(app.shell, app.events, id); });
    });

    app.commands.add_immediate("show_window", [&shell = app.shell](const lib::Call&) -> Result<Json> {
        shell.show_main_window();
        return Json(nullptr);
    });

    app.commands.add_immediate("set_tray_items", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto items = TRY(decode_items(args));
        // The decisions count is read after the items, so a bad items list is reported first.
        auto decisions = TRY(args.u32("decisions"));
        TRY(shell.set_tray_menu(build_tray_menu(items, decisions)));
        return Json(nullptr);
    });

    app.commands.add_immediate("set_attention_count", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto count = TRY(args.u32("count"));
        // Badge and tooltip take the same count, which keeps them in step.
        shell.set_badge_count(count);
        shell.set_tray_tooltip(tray_tooltip(count));
        return Json(nullptr);
    });
}

} // namespace tq::shell
