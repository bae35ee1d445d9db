/*
 * Wires the deep-link feature into the application: a command that hands the waiting links to the
 * web UI, a start-up hook that registers the scheme and queues the first launch's links, and a
 * second-launch hook that feeds later links through the same receiver as the desktop's
 * notification. All three share the process-wide queue from `pending_links()`.
 */
#include "deeplink/commands.h"

#include "core/log.h"
#include "core/paths.h"
#include "deeplink/links.h"

namespace tq::deeplink {

void register_commands(lib::App& app, RegisterScheme register_scheme) {
    app.commands.add_immediate("deeplink_take", [](const lib::Call&) -> Result<Json> {
        Json links = Json::array();
        // Taking empties the queue, so each link reaches the page once; with nothing waiting the
        // answer is an empty array.
        for (auto& link : pending_links().take()) links.push_back(std::move(link));
        return links;
    });

    app.on_start([&app, register_scheme = std::move(register_scheme)](const lib::Launch& launch) {
        auto log = log::module("deeplink");
        if (register_scheme) {
            // A failed registration is only logged: the links of this launch are still queued
            // below.
            if (auto program = paths::current_executable()) {
                if (auto registered = register_scheme(scheme, *program); !registered) {
                    log->warn("deep links: {}", registered.error());
                }
            } else {
                log->warn("deep links: the program's own path is unknown");
            }
        }
        queue_links(pending_links(), app.shell, app.events, links_in_arguments(launch.arguments));
    });

    // A later launch's links arrive as the desktop's new-link notification does.
    app.on_second_launch([&app](const lib::Launch& launch) {
        // These links are already normalized; the JSON round trip hands them to the same parsing,
        // filtering and notifying as the desktop's own new-link path.
        auto links = links_in_arguments(launch.arguments);
        if (links.empty()) return;
        Json payload = Json::array();
        for (const auto& link : links) payload.push_back(link);
        receive_new_links(pending_links(), app.shell, app.events, dump_json(payload));
    });
}

} // namespace tq::deeplink
