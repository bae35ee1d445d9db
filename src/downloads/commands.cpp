#include "downloads/commands.h"

namespace tq::downloads {

void register_commands(lib::App&) {}

} // namespace tq::downloads
