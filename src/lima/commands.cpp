/*
 * Registers the commands backed by a runner over this user's folders and the app's events.
 */
#include "lima/commands.h"

#include "lima/vm.h"

namespace tq::lima {

void register_commands(lib::App& app) {
    add_commands(app, std::make_shared<const local_engine::LimaRunner>(local_engine::LimaFolders::of_this_user(), app.events));
}

} // namespace tq::lima
