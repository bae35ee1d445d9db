#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "lib/app.h"

namespace tq::deeplink {

// Makes the program the desktop's handler of a URL scheme (the platform's backend).
using RegisterScheme = std::function<Result<void>(std::string_view scheme, const std::filesystem::path& program)>;

// Adds this feature's commands to the application's command table, and its work at
// start (registering the scheme, taking the launch's links) and at a second launch
// (taking that launch's links). Without `register_scheme` no scheme is registered.
void register_commands(lib::App& app, RegisterScheme register_scheme = {});

} // namespace tq::deeplink
