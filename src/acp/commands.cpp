/*
 * Registers the agent commands with the application, all around one AgentSessions table that each
 * lambda and the exit hook hold through a shared copy. The immediate commands start sessions, send
 * them messages and stop them. The blocking ones list, undo and forget an agent's file edits, and
 * exist only when an app data folder is known.
 */
#include "acp/commands.h"

#include "acp/edit_journal.h"
#include "acp/sessions.h"
#include "core/paths.h"
#include "core/tool_search.h"
#include "core/try.h"

namespace tq::acp {

void register_commands(lib::App& app) {
    // One table for the life of the application; every command and the exit hook
    // share it.
    auto sessions = AgentSessions::create(app.events, tools::tool_search_path);

    // Lists the engines the sessions table reports, with no arguments read.
    app.commands.add_immediate("acp_engines", [sessions](const lib::Call&) -> Result<Json> {
        return sessions->engines();
    });

    app.commands.add_immediate("acp_start", [sessions](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        // TRY ends the command with the argument's error when "engine" is missing or not a string.
        auto engine = TRY(args.string("engine"));
        auto cwd = TRY(args.string("cwd"));
        // The handle returned here names the session in acp_send, acp_stop and the journal
        // commands.
        auto handle = TRY(sessions->start(engine, cwd));
        return Json(handle);
    });

    app.commands.add_immediate("acp_send", [sessions](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto handle = TRY(args.string("handle"));
        auto message = TRY(args.value("message"));
        TRY(sessions->send(handle, message));
        return Json(nullptr);
    });

    app.commands.add_immediate("acp_stop", [sessions](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto handle = TRY(args.string("handle"));
        sessions->stop(handle);
        return Json(nullptr);
    });

    // Without an app data folder, the sessions keep no edit journal and no change commands exist.
    if (auto data = paths::app_data()) {
        auto journal = std::make_shared<EditJournal>(*data / "agent-edits");
        sessions->keep_edits(journal);
        app.commands.add_blocking("acp_changes", [journal](const lib::Call& call) -> Result<Json> {
            auto handle = TRY(lib::Args(call).string("handle"));
            return journal->changes(handle);
        });
        app.commands.add_blocking("acp_undo", [journal](const lib::Call& call) -> Result<Json> {
            lib::Args args(call);
            auto handle = TRY(args.string("handle"));
            // A missing "path" undoes every recorded file of the session.
            auto path = TRY(args.optional_string("path"));
            return journal->undo(handle, path);
        });
        app.commands.add_blocking("acp_forget_changes", [journal](const lib::Call& call) -> Result<Json> {
            auto handle = TRY(lib::Args(call).string("handle"));
            journal->forget(handle);
            return Json(nullptr);
        });
    }

    // Agents still running when the application exits are stopped through the same table.
    app.on_exit([sessions] { sessions->stop_all(); });
}

} // namespace tq::acp
