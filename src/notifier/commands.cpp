#include "notifier/commands.h"

#include "core/try.h"

namespace tq::notifier {

void register_commands(lib::App& app) {
    // The notification service is reached over the session bus, which may take a
    // moment: a blocking worker waits for it.
    app.commands.add_blocking("notify", [&shell = app.shell](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        TRY(args.string("id"));
        auto title = TRY(args.string("title"));
        auto body = TRY(args.string("body"));
        TRY(shell.notify(title, body));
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
