/*
 * Registers the commands by handing add_commands this user's LimaFolders.
 */
#include "local_engine/commands.h"

#include "local_engine/status.h"

namespace tq::local_engine {

void register_commands(lib::App& app) { add_commands(app, LimaFolders::of_this_user()); }

} // namespace tq::local_engine
