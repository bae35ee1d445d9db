/*
 * Keeps, per agent session, what files looked like before the agent first wrote them, so that
 * changes can be shown and undone. Each session has a folder under the root, named by its hex
 * handle, holding index.json and one "<blob>.before" file per path that existed. record adds
 * entries within the session and total byte limits, and changes diffs each entry against the file
 * now. undo restores only files whose content still matches the agent's last write, and forget
 * deletes the folder. Every public method takes m_mutex, and trim runs inside record's lock.
 */
#include "acp/edit_journal.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <vector>

#include "acp/file_requests.h"
#include "aitools/connect.h"
#include "aitools/unified_diff.h"
#include "core/files.h"
#include "core/log.h"
#include "core/try.h"

namespace tq::acp {
namespace fs = std::filesystem;

namespace {

// Owner read and write only, for both the index and the kept contents.
constexpr mode_t private_file = 0600;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The presence flag keeps a missing file distinct from an empty one in the digest.
std::string digest_of(const std::optional<std::string>& text) { return aitools::file_digest(text.has_value(), text.value_or("")); }

std::optional<std::string> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A session's index: {"started", "cut", "next", "files": [{"path", "existed", "blob",
// "bytes", "digest"}]}. A damaged one reads as an empty journal.
Json read_index(const fs::path& folder) {
    auto text = slurp(folder / "index.json");
    // A fresh journal starts its blob numbers at 1, with nothing cut.
    Json empty{{"started", now_ms()}, {"cut", false}, {"next", 1}, {"files", Json::array()}};
    if (!text) return empty;
    auto value = parse_json(*text);
    // A "next" that is not unsigned would break the get<std::uint64_t> in record, so such an index
    // also reads as empty.
    if (!value || !value->is_object() || !(*value)["files"].is_array() || !(*value)["next"].is_number_unsigned()) return empty;
    return *value;
}

// The folder is created and restricted to its owner before the index is replaced in it.
Result<void> write_index(const fs::path& folder, const Json& index) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(error.message());
    ::chmod(folder.c_str(), 0700);
    return files::replace_file(folder / "index.json", dump_json(index), private_file);
}

// Entries without "bytes" count 0, and so do created files, which keep no blob.
std::size_t kept_bytes(const Json& index) {
    std::size_t total = 0;
    for (const auto& file : index["files"]) total += file.value("bytes", std::size_t{0});
    return total;
}

// The file's content now, read without following links: nullopt when it is gone.
Result<std::optional<std::string>> current(const fs::path& path) {
    std::error_code error;
    // symlink_status does not follow a link, so even a dangling link counts as present and goes to
    // read_confined.
    if (!fs::exists(fs::symlink_status(path, error))) return std::optional<std::string>();
    auto text = TRY(read_confined(path));
    return std::optional<std::string>(std::move(text));
}

// nullopt for a file the agent created, and also when its blob can no longer be read.
std::optional<std::string> previous_of(const fs::path& folder, const Json& file) {
    if (!file.value("existed", false)) return std::nullopt;
    return slurp(folder / (std::to_string(file.value("blob", std::uint64_t{0})) + ".before"));
}

} // namespace

EditJournal::EditJournal(fs::path root, Limits limits) : m_root(std::move(root)), m_limits(limits) {}

// Only 1 to 64 lowercase hex digits pass, so a handle such as "../x" or "ABC" never reaches the
// file system.
std::optional<fs::path> EditJournal::folder_of(std::string_view handle) const {
    // Handles come from the page: only the host's own form names a folder.
    if (handle.empty() || handle.size() > 64 ||
        !std::all_of(handle.begin(), handle.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    return m_root / std::string(handle);
}

void EditJournal::record(std::string_view handle, const fs::path& path, const std::optional<std::string>& previous,
                         std::string_view content) {
    static const auto logger = log::module("acp");
    std::lock_guard lock(m_mutex);
    auto folder = folder_of(handle);
    if (!folder) return;
    Json index = read_index(*folder);
    const std::string digest = aitools::file_digest(true, content);
    // A later write to a path already recorded only moves its digest to the new content.
    for (auto& file : index["files"]) {
        if (file["path"] == path.string()) {
            // The content before the agent's first write stays what an undo restores.
            file["digest"] = digest;
            if (auto written = write_index(*folder, index); !written) logger->warn("edit journal: {}", written.error());
            return;
        }
    }
    const std::size_t bytes = previous ? previous->size() : 0;
    // Example: with session_bytes 1000, 900 kept and a 200-byte previous content, 1100 exceeds the
    // limit. The journal is then marked cut and this file goes unrecorded, so undo will not know
    // it.
    if (kept_bytes(index) + bytes > m_limits.session_bytes) {
        index["cut"] = true;
        if (auto written = write_index(*folder, index); !written) logger->warn("edit journal: {}", written.error());
        return;
    }
    // The blob number is taken and advanced before anything is written, so a failure further on
    // never reuses it.
    const std::uint64_t blob = index["next"].get<std::uint64_t>();
    index["next"] = blob + 1;
    std::error_code error;
    fs::create_directories(*folder, error);
    ::chmod(folder->c_str(), 0700);
    // A created file has no earlier content and keeps no blob.
    if (previous) {
        if (auto kept = files::replace_file(*folder / (std::to_string(blob) + ".before"), *previous, private_file); !kept) {
            logger->warn("edit journal: {}", kept.error());
            index["cut"] = true;
            (void)write_index(*folder, index);
            return;
        }
    }
    index["files"].push_back(Json{{"path", path.string()}, {"existed", previous.has_value()}, {"blob", blob}, {"bytes", bytes}, {"digest", digest}});
    if (auto written = write_index(*folder, index); !written) logger->warn("edit journal: {}", written.error());
    // Trimming follows each new entry and spares this session.
    trim(handle);
}

// Sums every session's kept bytes, then empties other sessions oldest first until the total fits.
// Example: total_bytes 100, A (started 1, 60 bytes), B (started 2, 50) and kept C (30) give 140;
// emptying A leaves 80 and stops.
void EditJournal::trim(std::string_view keep) {
    struct Kept {
        fs::path folder;
        std::int64_t started;
        std::size_t bytes;
    };
    std::vector<Kept> all;
    std::size_t total = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_root, error)) {
        if (!entry.is_directory(error)) continue;
        Json index = read_index(entry.path());
        const std::size_t bytes = kept_bytes(index);
        total += bytes;
        if (entry.path().filename() != std::string(keep)) all.push_back({entry.path(), index.value("started", std::int64_t{0}), bytes});
    }
    std::sort(all.begin(), all.end(), [](const Kept& a, const Kept& b) { return a.started < b.started; });
    for (const auto& oldest : all) {
        if (total <= m_limits.total_bytes) break;
        // An empty session frees nothing, so it is passed over.
        if (oldest.bytes == 0) continue;
        // The session keeps a note that its journal was cut, not the contents.
        Json index = read_index(oldest.folder);
        for (const auto& file : index["files"]) fs::remove(oldest.folder / (std::to_string(file.value("blob", std::uint64_t{0})) + ".before"), error);
        index["files"] = Json::array();
        index["cut"] = true;
        (void)write_index(oldest.folder, index);
        total -= oldest.bytes;
    }
}

// Reports each recorded file with its diff from the kept content to now; a created file diffs from
// empty text. A file that can't be read is reported with its error and counted as changed.
Result<Json> EditJournal::changes(std::string_view handle) const {
    std::lock_guard lock(m_mutex);
    auto folder = folder_of(handle);
    if (!folder) return fail("unknown session");
    const Json index = read_index(*folder);
    Json files = Json::array();
    for (const auto& file : index["files"]) {
        const fs::path path = file["path"].get<std::string>();
        auto now = current(path);
        const auto before = previous_of(*folder, file);
        Json out = Json::object();
        out["path"] = path.string();
        out["created"] = !file.value("existed", false);
        if (!now) {
            out["changed_since"] = true;
            out["diff"] = nullptr;
            out["problem"] = now.error();
        } else {
            out["changed_since"] = digest_of(*now) != file.value("digest", std::string());
            out["diff"] = aitools::unified_diff(before.value_or(""), now->value_or(""), path.string());
            out["problem"] = nullptr;
        }
        files.push_back(std::move(out));
    }
    return Json{{"files", std::move(files)}, {"cut", index.value("cut", false)}};
}

// Restores each selected file only if its current digest still matches the agent's last write.
// Refused entries and unselected paths stay in the index for a later try.
Result<Json> EditJournal::undo(std::string_view handle, const std::optional<std::string>& path) {
    std::lock_guard lock(m_mutex);
    auto folder = folder_of(handle);
    if (!folder) return fail("unknown session");
    Json index = read_index(*folder);
    Json undone = Json::array();
    Json refused = Json::array();
    Json remaining = Json::array();
    bool found = false;
    for (const auto& file : index["files"]) {
        const std::string name = file["path"].get<std::string>();
        if (path && *path != name) {
            remaining.push_back(file);
            continue;
        }
        found = true;
        const auto before = previous_of(*folder, file);
        auto now = current(name);
        auto refuse = [&](const std::string& why) {
            refused.push_back(Json{{"path", name},
                                   {"reason", why},
                                   {"diff", now ? Json(aitools::unified_diff(now->value_or(""), before.value_or(""), name)) : Json(nullptr)}});
            remaining.push_back(file);
        };
        if (!now) {
            refuse(now.error());
            continue;
        }
        if (digest_of(*now) != file.value("digest", std::string())) {
            refuse(name + " changed since the agent wrote it, so it was left as it is.");
            continue;
        }
        // The file existed, but its kept content is gone or unreadable.
        if (file.value("existed", false) && !before) {
            refuse("The content before the agent's change of " + name + " can't be read.");
            continue;
        }
        if (auto put = replace_confined(name, before); !put) {
            refuse("Couldn't undo the change of " + name + ": " + put.error());
            continue;
        }
        std::error_code error;
        // The blob is removed only after the file has been put back.
        fs::remove(*folder / (std::to_string(file.value("blob", std::uint64_t{0})) + ".before"), error);
        undone.push_back(name);
    }
    // An unknown path fails before the index is rewritten, so nothing changes.
    if (path && !found) return fail("The agent of this session didn't change " + *path + ".");
    index["files"] = std::move(remaining);
    // A failed index write fails the call, even when files were already put back.
    TRY(write_index(*folder, index));
    return Json{{"undone", std::move(undone)}, {"refused", std::move(refused)}};
}

// Deletes the session's whole folder; a handle of the wrong form is ignored, and errors are not
// reported.
void EditJournal::forget(std::string_view handle) {
    std::lock_guard lock(m_mutex);
    auto folder = folder_of(handle);
    if (!folder) return;
    std::error_code error;
    fs::remove_all(*folder, error);
}

} // namespace tq::acp
