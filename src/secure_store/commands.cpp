#include "secure_store/commands.h"

namespace tq::secure_store {

void register_commands(lib::App&) {}

} // namespace tq::secure_store
