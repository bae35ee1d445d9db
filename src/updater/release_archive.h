#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::updater {

// The archive's member that names the release's version. It travels inside the signed
// archive because the manifest that announces a release is not signed: whoever could
// change the manifest could otherwise offer an older signed release as a newer one.
inline constexpr const char* version_file_name = "version";
inline constexpr std::size_t max_version_file_bytes = 64;

// What a release brings: the executable and window mode's library, as their bytes, and
// the version the archive names (its version file without the final line feed).
struct ReleaseFiles {
    std::string program;
    std::string library;
    std::string version;
};

// Reads a release archive: a gzip-compressed tar archive that holds exactly the three
// files of a release, by their plain file names (`lib::program_file_name`,
// `lib::window_library_file_name` and `version_file_name`), as regular files. Anything
// else in it (another name, a folder, a link, a path with a folder part, a second
// copy) refuses the whole archive, as does a missing file or a version file that is
// longer than `max_version_file_bytes` or holds anything but one line of visible
// ASCII.
[[nodiscard]] Result<ReleaseFiles> read_release_archive(std::string_view archive);

} // namespace tq::updater
