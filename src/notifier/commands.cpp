#include "notifier/commands.h"

namespace tq::notifier {

void register_commands(lib::App& app) {
    // The notification service is reached over the session bus, which may take a
    // moment: a blocking worker waits for it.
    app.commands.add_blocking("notify", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto id = args.string("id");
        if (!id) return fail(id.error());
        auto title = args.string("title");
        if (!title) return fail(title.error());
        auto body = args.string("body");
        if (!body) return fail(body.error());
        auto shown = shell.notify(*title, *body);
        if (!shown) return fail(shown.error());
        return Json(nullptr);
    });
    // Linux desktops ask nobody for permission: notifications can be shown whenever a
    // notification service answers on the session bus.
    auto permission = [&shell = app.shell](const lib::Call&) -> Result<Json> {
        return Json(shell.notifications_available() ? "granted" : "denied");
    };
    app.commands.add_blocking("notification_permission_state", permission);
    app.commands.add_blocking("notification_request_permission", permission);
}

} // namespace tq::notifier
