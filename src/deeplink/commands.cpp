#include "deeplink/commands.h"

#include "deeplink/links.h"

namespace tq::deeplink {

void register_commands(lib::App& app) {
    app.commands.add_immediate("deeplink_take", [](const lib::Call&) -> Result<Json> {
        Json links = Json::array();
        for (auto& link : pending_links().take()) links.push_back(std::move(link));
        return links;
    });
}

} // namespace tq::deeplink
