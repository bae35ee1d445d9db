#include "computer_use/commands.h"

namespace tq::computer_use {

void register_commands(lib::App&) {}

} // namespace tq::computer_use
