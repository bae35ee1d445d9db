#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace tq::paths {

inline constexpr const char* identifier = "dev.tessavel.quorvan";

// The person's home folder: $HOME, else the passwd entry.
[[nodiscard]] std::optional<std::filesystem::path> home();

// $XDG_CONFIG_HOME or ~/.config.
[[nodiscard]] std::optional<std::filesystem::path> config_home();

// $XDG_DATA_HOME/dev.tessavel.quorvan or ~/.local/share/dev.tessavel.quorvan.
[[nodiscard]] std::optional<std::filesystem::path> app_data();

// $XDG_CONFIG_HOME/dev.tessavel.quorvan.
[[nodiscard]] std::optional<std::filesystem::path> app_config();

// The full path of the running executable (of the file now in its place, after an
// update replaced it); the system's error text when it cannot be read.
[[nodiscard]] Result<std::filesystem::path> current_executable();

} // namespace tq::paths
