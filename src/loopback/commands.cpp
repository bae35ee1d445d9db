#include "loopback/commands.h"

namespace tq::loopback {

void register_commands(lib::App&) {}

} // namespace tq::loopback
