#include "app_config/identity.h"

namespace tq::app_config {

// Compiled alone, so that a build can link programs that report another version
// without compiling anything else again.
const std::string_view version = TQ_VERSION_TEXT;

} // namespace tq::app_config
