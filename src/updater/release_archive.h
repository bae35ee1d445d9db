#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::updater {

// What a release brings: the executable and window mode's library, as their bytes.
struct ReleaseFiles {
    std::string program;
    std::string library;
};

// Reads a release archive: a gzip-compressed tar archive that holds exactly the two
// files of a release, by their plain file names (`lib::program_file_name` and
// `lib::window_library_file_name`), as regular files. Anything else in it (another
// name, a folder, a link, a path with a folder part, a second copy) refuses the whole
// archive, as does a missing file.
[[nodiscard]] Result<ReleaseFiles> read_release_archive(std::string_view archive);

} // namespace tq::updater
