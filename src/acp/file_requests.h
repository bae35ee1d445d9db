#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// Told of each write before it is made: the resolved path, the file's content then
// (nullopt when there is no such file) and the content about to be written.
using BeforeWrite = std::function<void(const std::filesystem::path& path, const std::optional<std::string>& previous,
                                       std::string_view content)>;

[[nodiscard]] FileAnswer answer_file_request(const Json& request, const std::filesystem::path& folder,
                                             const BeforeWrite& before_write = {});

// A resolved path's text, read without following a link at any step.
[[nodiscard]] Result<std::string> read_confined(const std::filesystem::path& resolved);

// Puts `content` in place of the file at a resolved path, or removes the file for
// nullopt, without following a link at any step and creating no folder.
[[nodiscard]] Result<void> replace_confined(const std::filesystem::path& resolved, const std::optional<std::string>& content);

// The notice the web UI receives after the host answered a file request.
[[nodiscard]] Json file_notice(const Json& request, bool ok);

} // namespace tq::acp
