#include "plugins/commands.h"

namespace tq::plugins {

void register_commands(lib::App&) {}

} // namespace tq::plugins
