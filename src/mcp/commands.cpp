#include "mcp/commands.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "mcp/host.h"
#include "mcp/ipc.h"

namespace tq::mcp {
namespace {

// The host behind each assembled application (one in the program; tests build several).
struct Hosts {
    std::mutex mutex;
    std::map<const lib::App*, std::shared_ptr<Host>> by_app;
};

Hosts& hosts() {
    static Hosts instance;
    return instance;
}

std::shared_ptr<Host> host_of(lib::App& app) {
    auto& table = hosts();
    std::lock_guard lock(table.mutex);
    auto& host = table.by_app[&app];
    if (!host) host = std::make_shared<Host>(app.events);
    return host;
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
    {
        auto& table = hosts();
        std::lock_guard lock(table.mutex);
        table.by_app[&app] = host;
    }
    add_host_commands(app.commands, std::move(host));
}

void start_local_connector(lib::App& app) {
    auto log = log::get("tessavel_quorvan_lib::mcp::host");
    auto place = ipc::socket_place();
    if (!place) {
        log->error("mcp: no place for the local connector");
        return;
    }
    log->info("mcp: local connector at {}", *place);
    try {
        std::thread([host = host_of(app), place = *place] {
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

} // namespace tq::mcp
