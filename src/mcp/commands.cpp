#include "mcp/commands.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "core/try.h"
#include "mcp/host.h"
#include "mcp/ipc.h"

namespace tq::mcp {
namespace {

// The local connector of a running application: opened at start-up, closed at exit
// (which ends its connection threads) while the event sink they emit through still
// exists.
class ConnectorSlot {
public:
    explicit ConnectorSlot(std::shared_ptr<Host> host) : m_host(std::move(host)) {}

    // Finds the connector's place and listens there. Only logs its failures; the
    // application runs on without it.
    void open() {
        auto log = log::module("mcp::host");
        auto place = ipc::socket_place();
        if (!place) {
            log->error("mcp: no place for the local connector");
            return;
        }
        log->info("mcp: local connector at {}", *place);
        auto listener = ipc::Listener::open(*place);
        if (!listener) {
            log::module("mcp::ipc::unix")->error("mcp: named pipe: {}", listener.error());
            return;
        }
        try {
            auto connector = std::make_unique<LocalConnector>(m_host, std::move(*listener));
            std::lock_guard lock(m_mutex);
            m_connector = std::move(connector);
        } catch (const std::system_error& error) {
            log->error("mcp: local connector unavailable: {}", error.what());
        }
    }

    void close() {
        std::unique_ptr<LocalConnector> closing;
        {
            std::lock_guard lock(m_mutex);
            closing = std::move(m_connector);
        }
        closing.reset();
    }

private:
    std::shared_ptr<Host> m_host;
    std::mutex m_mutex;
    std::unique_ptr<LocalConnector> m_connector;
};

} // namespace

void add_host_commands(lib::Commands& commands, std::shared_ptr<Host> host) {
    commands.add_immediate("mcp_ready", [host](const lib::Call&) -> Result<Json> {
        host->set_ready();
        return Json();
    });
    commands.add_immediate("mcp_result", [host](const lib::Call& call) -> Result<Json> {
        lib::Args args(call);
        auto id = TRY(args.u64("id"));
        auto text = TRY(args.string("text"));
        auto is_error = TRY(args.boolean("isError"));
        auto image_png = TRY(args.optional_string("imagePng"));
        host->deliver(id, std::move(text), is_error, std::move(image_png));
        return Json();
    });
    commands.add_immediate("mcp_executable", [](const lib::Call&) -> Result<Json> {
        auto path = TRY(paths::current_executable());
        return Json(path.string());
    });
}

void register_commands(lib::App& app) {
    auto host = std::make_shared<Host>(app.events);
    add_host_commands(app.commands, host);
    // The local connector that AI tools' relays call.
    auto slot = std::make_shared<ConnectorSlot>(host);
    app.on_start([slot](const lib::Launch&) { slot->open(); });
    app.on_exit([slot] { slot->close(); });
}

} // namespace tq::mcp
