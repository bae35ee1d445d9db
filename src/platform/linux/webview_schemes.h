#pragma once

#include <webkit2/webkit2.h>

#include "lib/commands.h"
#include "lib/invoke.h"

namespace tq::platform {

using lib::invoke::page_origin;

// Serves the embedded web UI on app://localhost and the command surface on
// ipc://localhost/<command>, the latter under the invoke policy (lib/invoke.h): this
// file only converts between WebKit's requests and the policy's values. `commands`
// must outlive the context.
void register_schemes(WebKitWebContext* context, const lib::Commands& commands);

} // namespace tq::platform
