#include "lima/commands.h"

namespace tq::lima {

void register_commands(lib::App&) {}

} // namespace tq::lima
