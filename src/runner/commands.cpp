/*
 * Builds one Lima runner from this user's folders and the application's events, shares it between
 * the VM and broker commands, and gives the status command only the folders.
 */
#include "runner/commands.h"

#include "runner/agents_vm.h"
#include "runner/broker.h"
#include "runner/engine_status.h"

namespace tq::runner {

void register_commands(lib::App& app) {
    auto folders = LimaFolders::of_this_user();
    auto lima = std::make_shared<const LimaRunner>(folders, app.events);
    add_vm_commands(app, lima);
    add_broker_commands(app, lima);
    add_status_commands(app, std::move(folders));
}

} // namespace tq::runner
