#pragma once

#include <webkit2/webkit2.h>

#include "lib/commands.h"

namespace tq::platform {

inline constexpr const char* page_origin = "app://localhost";

// Serves the embedded web UI on app://localhost and the command surface on
// ipc://localhost/<command>. `commands` must outlive the context.
void register_schemes(WebKitWebContext* context, const lib::Commands& commands);

} // namespace tq::platform
