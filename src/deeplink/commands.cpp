#include "deeplink/commands.h"

namespace tq::deeplink {

void register_commands(lib::App&) {}

} // namespace tq::deeplink
