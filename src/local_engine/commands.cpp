#include "local_engine/commands.h"

namespace tq::local_engine {

void register_commands(lib::App&) {}

} // namespace tq::local_engine
