/*
 * Registers the broker commands backed by one shared, const LimaRunner for this user's folders and
 * the app's events.
 */
#include "broker/commands.h"

#include "broker/runner.h"

namespace tq::broker {

void register_commands(lib::App& app) {
    add_commands(app, std::make_shared<const local_engine::LimaRunner>(local_engine::LimaFolders::of_this_user(), app.events));
}

} // namespace tq::broker
