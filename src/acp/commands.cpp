#include "acp/commands.h"

namespace tq::acp {

void register_commands(lib::App&) {}

} // namespace tq::acp
