#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tq::aitools {

// Replaces a configuration file's contents so that readers see either the old or the
// new text, never a part: the new text goes to a temporary file beside the file the
// path resolves to, takes over its permissions, and is renamed over it. On failure the
// old file is untouched and the temporary file is gone. The error is the system's text.
[[nodiscard]] Result<void> write_atomically(const std::filesystem::path& path, std::string_view text);

// Copies the file the path resolves to onto `backup`, replacing an older copy.
[[nodiscard]] Result<void> keep_backup(const std::filesystem::path& path, const std::filesystem::path& backup);

// "<name>.bak" beside the configuration file.
[[nodiscard]] std::filesystem::path backup_path(const std::filesystem::path& path);

} // namespace tq::aitools
