#include "mcp/commands.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "mcp/host.h"
#include "mcp/ipc.h"

namespace tq::mcp {
namespace {

// Finds the local connector's place and listens there in the background. Only logs its
// failures; the application runs on without it.
void start_local_connector(std::shared_ptr<Host> host) {
    auto log = log::get("tessavel_quorvan_lib::mcp::host");
    auto place = ipc::socket_place();
    if (!place) {
        log->error("mcp: no place for the local connector");
        return;
    }
    log->info("mcp: local connector at {}", *place);
    try {
        std::thread([host = std::move(host), place = *place] {
            auto listener = ipc::Listener::open(place);
            if (!listener) {
                log::get("tessavel_quorvan_lib::mcp::ipc::unix")->error("mcp: named pipe: {}", listener.error());
                return;
            }
            accept_relays(*listener, host, nullptr);
        }).detach();
    } catch (const std::system_error& error) {
        log->error("mcp: local connector unavailable: {}", error.what());
    }
}

} // namespace

void add_host_commands(lib::Commands& commands, std::shared_ptr<Host> host) {
    commands.add_immediate("mcp_ready", [host](const lib::Call&) -> Result<Json> {
        host->set_ready();
        return Json();
    });
    commands.add_immediate("mcp_result", [host](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto id = args.u64("id");
        if (!id) return fail(id.error());
        auto text = args.string("text");
        if (!text) return fail(text.error());
        auto is_error = args.boolean("isError");
        if (!is_error) return fail(is_error.error());
        auto image_png = args.optional_string("imagePng");
        if (!image_png) return fail(image_png.error());
        host->deliver(*id, std::move(*text), *is_error, std::move(*image_png));
        return Json();
    });
    commands.add_immediate("mcp_executable", [](const lib::Call&) -> Result<Json> {
        auto path = paths::current_executable();
        if (!path) return fail("the program's own path is unknown");
        return Json(path->string());
    });
}

void register_commands(lib::App& app) {
    auto host = std::make_shared<Host>(app.events);
    add_host_commands(app.commands, host);
    // The local connector that AI tools' relays call.
    app.on_start([host](const lib::Launch&) { start_local_connector(host); });
}

} // namespace tq::mcp
