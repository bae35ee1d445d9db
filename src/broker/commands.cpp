#include "broker/commands.h"

namespace tq::broker {

void register_commands(lib::App&) {}

} // namespace tq::broker
