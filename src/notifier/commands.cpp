#include "notifier/commands.h"

namespace tq::notifier {

void register_commands(lib::App&) {}

} // namespace tq::notifier
