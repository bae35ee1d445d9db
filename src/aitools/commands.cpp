#include "aitools/commands.h"

namespace tq::aitools {

void register_commands(lib::App&) {}

} // namespace tq::aitools
