#include "updater/commands.h"

namespace tq::updater {

void register_commands(lib::App&) {}

} // namespace tq::updater
