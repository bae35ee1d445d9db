#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tq::acp {

// Every error of a file request goes back to the agent with this JSON-RPC code.
inline constexpr int file_error_code = -32602;
// The largest file a read request is answered with; the whole text travels in one line
// to the agent and is held in memory on the way.
inline constexpr std::size_t max_read_bytes = 16 * 1024 * 1024;

// Where a requested path lands: the nearest existing ancestor resolved canonically,
// with the names below it that do not exist yet appended again. Refuses relative paths,
// ".." and anything that resolves outside `folder` (which must be canonical).
[[nodiscard]] Result<std::filesystem::path> resolve_in_folder(std::string_view path,
                                                              const std::filesystem::path& folder);

// The host's answer to one of the agent's "fs/" requests, served inside the session
// folder, and whether it carried no error.
struct FileAnswer {
    Json response;
    bool ok = false;
};

[[nodiscard]] FileAnswer answer_file_request(const Json& request, const std::filesystem::path& folder);

// The notice the web UI receives after the host answered a file request.
[[nodiscard]] Json file_notice(const Json& request, bool ok);

} // namespace tq::acp
