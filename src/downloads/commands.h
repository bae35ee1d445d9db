#pragma once

#include <cstddef>

#include "lib/app.h"

namespace tq::downloads {

// Adds this feature's commands to the application's command table.
void register_commands(lib::App& app);

// The `save_download` command with its size limit as a parameter.
void save_download(lib::App& app, lib::Call call, lib::Reply reply, std::size_t limit);

} // namespace tq::downloads
