#pragma once

#include <chrono>

#include "core/json.h"
#include "lib/app.h"
#include "runner/lima_runner.h"

namespace tq::runner {

struct StatusLimits {
    std::chrono::milliseconds instance_list{5000};
    std::chrono::milliseconds version{3000};
};

// The operating system and processor this program was built for.
[[nodiscard]] const char* build_os();
[[nodiscard]] const char* build_arch();

// What this computer offers for local agent work: the build's system, Lima and the
// agents VM it lists, and the coding-agent tools with their versions. Only looks.
[[nodiscard]] Json engine_status(const LimaFolders& folders, StatusLimits limits = {});

// Adds `local_engine_status`.
void add_status_commands(lib::App& app, LimaFolders folders, StatusLimits limits = {});

} // namespace tq::runner
