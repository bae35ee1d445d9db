#pragma once

#include "lib/app.h"

namespace tq::http {

// Adds the page's HTTP and WebSocket clients (`http_*`, `ws_*`) to the command table.
void register_commands(lib::App& app);

} // namespace tq::http
