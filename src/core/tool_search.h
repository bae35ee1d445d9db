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

// The platform's part, one backend per system.

// The entries of the process's PATH by the platform's rules (':' on Linux; ';' with
// double-quoted entries on Windows), empty entries left out: an empty entry would mean
// the working folder, and tools are never looked up there.
[[nodiscard]] std::vector<std::filesystem::path> path_variable_entries();

// The value of an environment variable as a path; nothing when it is unset or empty.
[[nodiscard]] std::optional<std::filesystem::path> environment_path(const char* name);

// The tool named `name` in the folders, in order: on Linux the first regular file with
// an execute bit of that name; on Windows the first file (not a folder) named with the
// extension exe, cmd or bat, in that order within each folder, never the bare name.
[[nodiscard]] std::optional<std::filesystem::path> find_tool(std::string_view name,
                                                             const std::vector<std::filesystem::path>& search_path);

// The folders as one PATH value: ':'-separated on Linux, failing for an entry that
// contains ':'; ';'-separated on Windows, an entry holding ';' in double quotes and one
// holding a double quote failing.
[[nodiscard]] Result<std::string> joined_search_path(const std::vector<std::filesystem::path>& search_path);

} // namespace tq::tools
