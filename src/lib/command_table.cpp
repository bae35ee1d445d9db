/*
 * Assembles the whole command surface by handing the one App to each feature's register_commands
 * in turn, so that each feature adds its own commands through it.
 */
#include "lib/app.h"

#include "shell/commands.h"
#include "deeplink/commands.h"
#include "downloads/commands.h"
#include "notifier/commands.h"
#include "secure_store/commands.h"
#include "loopback/commands.h"
#include "mcp/commands.h"
#include "computer_use/commands.h"
#include "lima/commands.h"
#include "broker/commands.h"
#include "local_engine/commands.h"
#include "acp/commands.h"
#include "aitools/commands.h"
#include "wisp/commands.h"
#include "plugins/commands.h"
#include "updater/commands.h"

namespace tq::lib {

// Commands::add throws std::logic_error when a name is added twice, so two features claiming the
// same command name stop assembly here. Names are case-sensitive, so names that differ only in
// case do not collide.
void register_commands(App& app) {
    shell::register_commands(app);
    deeplink::register_commands(app);
    downloads::register_commands(app);
    notifier::register_commands(app);
    secure_store::register_commands(app);
    loopback::register_commands(app);
    mcp::register_commands(app);
    computer_use::register_commands(app);
    lima::register_commands(app);
    broker::register_commands(app);
    local_engine::register_commands(app);
    acp::register_commands(app);
    aitools::register_commands(app);
    wisp::register_commands(app);
    plugins::register_commands(app);
    updater::register_commands(app);
}

} // namespace tq::lib
