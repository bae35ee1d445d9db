#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "core/result.h"

namespace tq::files {

// Writes `bytes` to `path` in one piece: into a new file beside it that then takes the
// target's place with rename(2), so that readers see the old or the new content and a
// failed write leaves an existing file as it was. The new file gets `mode`, else the
// mode of the file it replaces, else 0666 less the umask. The error is the system's text.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                        std::optional<mode_t> mode = std::nullopt);

} // namespace tq::files
