#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tq::acp {

// What the agents of each session wrote, so that the person can review it and take it
// back: for every file a session's agent wrote, its content before the agent's first
// write (or that it did not exist) and the digest of what the agent wrote last. Kept
// in a private folder per session under `root` (the program's data folder), never sent
// anywhere, and removed with the session.
class EditJournal {
public:
    struct Limits {
        // The earlier contents one session keeps; a file beyond it is not kept, and
        // the session's journal says so.
        std::size_t session_bytes = 64 * 1024 * 1024;
        // All sessions together; the oldest sessions' journals go first.
        std::size_t total_bytes = 256 * 1024 * 1024;
    };

    explicit EditJournal(std::filesystem::path root, Limits limits);
    explicit EditJournal(std::filesystem::path root) : EditJournal(std::move(root), Limits{}) {}

    // Notes a write the agent is about to make to `path` (resolved inside the session
    // folder): `previous` is the file's content now, or nullopt when it does not exist.
    // A later write to the same file keeps the first content.
    void record(std::string_view handle, const std::filesystem::path& path, const std::optional<std::string>& previous,
                std::string_view content);

    // The files the session's agent changed, in the order first written: `path`,
    // `created`, `changed_since` (someone changed the file after the agent's last
    // write), `diff` (from the content before the agent to the file now) and `cut`
    // (whether earlier writes of the session could not be kept).
    [[nodiscard]] Result<Json> changes(std::string_view handle) const;

    // Puts back the content before the agent (or removes a file the agent created),
    // for one file or, without `path`, every file of the session. A file that changed
    // since the agent wrote it is left as it is and named, with its diff, in `refused`.
    [[nodiscard]] Result<Json> undo(std::string_view handle, const std::optional<std::string>& path);

    // Removes the session's journal.
    void forget(std::string_view handle);

private:
    [[nodiscard]] std::optional<std::filesystem::path> folder_of(std::string_view handle) const;
    void trim(std::string_view keep);

    std::filesystem::path m_root;
    Limits m_limits;
    mutable std::mutex m_mutex;
};

} // namespace tq::acp
