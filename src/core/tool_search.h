#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq::tools {

// The folders where package managers put tools, searched after the inherited PATH.
inline constexpr const char* fixed_tool_folders[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
// The same, under the home folder.
inline constexpr const char* home_tool_folders[] = {".local/bin", "bin", "Library/pnpm", ".npm-global/bin", ".cargo/bin", "go/bin"};

// The ordered folders tools are looked up in (PATH entries, the fixed folders, the home
// folders; first occurrence kept). Built anew on every call so that a tool installed
// while the program runs is found by the next command.
[[nodiscard]] std::vector<std::filesystem::path> tool_search_path();

// The first regular file with an execute bit named `name` in the folders, in order.
[[nodiscard]] std::optional<std::filesystem::path> find_tool(std::string_view name,
                                                             const std::vector<std::filesystem::path>& search_path);

// The folders as one PATH value (':'-separated); fails for an entry that contains ':'.
[[nodiscard]] Result<std::string> joined_search_path(const std::vector<std::filesystem::path>& search_path);

} // namespace tq::tools
