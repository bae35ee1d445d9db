#pragma once

#include <functional>
#include <string_view>

#include "lib/app.h"
#include "updater/updater.h"

namespace tq::updater {

// The download's progress, in bytes so far and in all (null when unknown).
inline constexpr std::string_view progress_event = "updater://progress";

// Adds this feature's commands to the application's command table.
void register_commands(lib::App& app);

// The same commands with the settings given (tests point them at a loopback server).
void register_commands(lib::App& app, std::function<UpdaterSettings()> settings);

} // namespace tq::updater
