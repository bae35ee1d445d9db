#include "acp/commands.h"

#include "acp/sessions.h"
#include "core/tool_search.h"

namespace tq::acp {

void register_commands(lib::App& app) {
    // One table for the life of the application; every command and the exit hook
    // share it.
    auto sessions = AgentSessions::create(app.events, tools::tool_search_path);

    app.commands.add_immediate("acp_engines", [sessions](const lib::Call&) -> Result<Json> {
        return sessions->engines();
    });

    app.commands.add_immediate("acp_start", [sessions](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto engine = args.string("engine");
        if (!engine) return fail(engine.error());
        auto cwd = args.string("cwd");
        if (!cwd) return fail(cwd.error());
        auto handle = sessions->start(*engine, *cwd);
        if (!handle) return fail(handle.error());
        return Json(*handle);
    });

    app.commands.add_immediate("acp_send", [sessions](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto handle = args.string("handle");
        if (!handle) return fail(handle.error());
        auto message = args.value("message");
        if (!message) return fail(message.error());
        if (auto sent = sessions->send(*handle, *message); !sent) return fail(sent.error());
        return Json(nullptr);
    });

    app.commands.add_immediate("acp_stop", [sessions](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto handle = args.string("handle");
        if (!handle) return fail(handle.error());
        sessions->stop(*handle);
        return Json(nullptr);
    });

    app.on_exit([sessions] { sessions->stop_all(); });
}

} // namespace tq::acp
