#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tq::platform {

// Makes the desktop open `scheme:` links with `program`: a desktop entry in the user's
// applications folder that handles x-scheme-handler/<scheme>, set as its default
// handler with xdg-mime. An installed entry of the same name that already starts
// `program` (a package's or a per-user install's) is kept and made the default instead.
[[nodiscard]] Result<void> register_scheme(std::string_view scheme, const std::filesystem::path& program);

} // namespace tq::platform
