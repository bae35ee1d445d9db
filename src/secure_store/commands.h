#pragma once

#include <memory>

#include "lib/app.h"
#include "secure_store/backend.h"

namespace tq::secure_store {

// Adds this feature's commands to the application's command table, over the platform's
// credential store.
void register_commands(lib::App& app);

// The same commands over a backend of the caller's (an in-memory one in tests).
void register_commands(lib::App& app, std::shared_ptr<Backend> backend);

} // namespace tq::secure_store
