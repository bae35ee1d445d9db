/*
 * Registers every feature's commands and hooks on the one application object; deeplink alone also
 * receives the Linux platform's register_scheme function.
 */
#include "app/features.h"

#include "shell/commands.h"
#include "deeplink/commands.h"
#include "downloads/commands.h"
#include "notifier/commands.h"
#include "secure_store/commands.h"
#include "loopback/commands.h"
#include "http/commands.h"
#include "mcp/commands.h"
#include "computer_use/commands.h"
#include "acp/commands.h"
#include "aitools/commands.h"
#include "runner/commands.h"
#include "wisp/commands.h"
#include "updater/commands.h"

#include "platform/linux/scheme_registration.h"

namespace tq::app {

// Runs once, before the main window exists; the order of these calls sets the order in which the
// features' start-up work later runs, so moving a line reorders that work.
void register_features(lib::App& app) {
    shell::register_commands(app);
    deeplink::register_commands(app, platform::register_scheme);
    downloads::register_commands(app);
    notifier::register_commands(app);
    secure_store::register_commands(app);
    loopback::register_commands(app);
    mcp::register_commands(app);
    computer_use::register_commands(app);
    runner::register_commands(app);
    acp::register_commands(app);
    aitools::register_commands(app);
    wisp::register_commands(app);
    http::register_commands(app);
    updater::register_commands(app);
}

} // namespace tq::app
