#pragma once

#include <filesystem>

#include "core/result.h"

namespace tq::paths {

// The per-user folder for the program's sockets and lock files: $XDG_RUNTIME_DIR when
// it is set, owned by this user and not open to others (0700), else
// /tmp/dev.tessavel.quorvan-<uid>, created 0700 when missing and checked with lstat
// (a folder, not a link, owned by this user, mode 0700) so that no other user can
// put a socket where ours is expected.
[[nodiscard]] Result<std::filesystem::path> runtime_dir();

} // namespace tq::paths
