/*
 * Serves an agent's fs/read_text_file and fs/write_text_file JSON-RPC requests inside one session
 * folder. serve checks the params, resolve_in_folder pins the path under the folder, then
 * read_text or write_text reach the file through open_target, which walks from the filesystem root
 * one folder at a time without following links. A write first hands the old content to the
 * BeforeWrite callback, then writes a temporary file beside the target and renames it over the
 * target. answer_file_request wraps the result or error into a response, and read_confined and
 * replace_confined give the same confined access for putting content back.
 */
#include "acp/file_requests.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/os_error.h"
#include "core/process/fd.h"
#include "core/try.h"
#include "core/utf8.h"
#include "core/text.h"
#include "core/random.h"

namespace tq::acp {
namespace fs = std::filesystem;

namespace {

// The names of a path below the root, without "." and empty components.
std::vector<std::string> names_of(const fs::path& path) {
    std::vector<std::string> names;
    // relative_path drops the root, and the filter drops the "." and the empty trailing element,
    // so "/srv//a/./b/" yields {"srv", "a", "b"}.
    for (const auto& part : path.relative_path()) {
        std::string name = part.string();
        if (name.empty() || name == ".") continue;
        names.push_back(std::move(name));
    }
    return names;
}

// Compares whole names, so "/home/ab" is not inside "/home/a"; the folder itself counts as inside,
// and an empty folder list (the root) contains everything.
bool inside(const std::vector<std::string>& names, const std::vector<std::string>& folder) {
    if (names.size() < folder.size()) return false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (names[i] != folder[i]) return false;
    }
    return true;
}

// Opens the folder made of `names` from the root one name at a time, refusing to
// follow a link at any step, so that a link planted after the path was checked cannot
// redirect the access. Missing folders from index `create_from` on are created.
Result<process::UniqueFd> open_folder(const std::vector<std::string>& names, std::size_t create_from) {
    // Starts at "/" because the names run from the root; O_PATH asks only for a handle to look
    // names up through, not for read rights.
    process::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return fail(os_error_text(errno));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        int next = ::openat(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // create_from is std::string::npos for reads and undo, so they never create a folder; a
        // write passes the session folder's depth, so only folders below it are made.
        if (next < 0 && errno == ENOENT && i >= create_from) {
            // EEXIST is accepted because the folder may appear between the failed open and
            // mkdirat; it is then reopened with O_NOFOLLOW, which fails if a link appeared
            // instead.
            if (::mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
            next = ::openat(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return fail(os_error_text(errno));
        current.reset(next);
    }
    return current;
}

struct Target {
    process::UniqueFd folder;  // the file's parent, opened without following links
    std::string name; // the file's name in it
};

Result<Target> open_target(const fs::path& resolved, std::size_t create_from) {
    std::vector<std::string> names = names_of(resolved);
    // No names left means the path was the root itself.
    if (names.empty()) return fail(os_error_text(EISDIR));
    std::string name = names.back();
    names.pop_back();
    auto folder = TRY(open_folder(names, create_from));
    return Target{std::move(folder), std::move(name)};
}

Result<std::string> read_file(const fs::path& resolved) {
    auto target = TRY(open_target(resolved, std::string::npos));
    // Opening without blocking: a FIFO or a device would otherwise hold the relay
    // thread (and with it the end of the session) until someone else opened its other
    // end. Only regular files are read.
    process::UniqueFd file(
        ::openat(target.folder.get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return fail(os_error_text(errno));
    // The checks run on the opened descriptor, so they describe the file actually read and not
    // whatever the name points to later.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(status.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    const std::string too_large = "the file is larger than " + std::to_string(max_read_bytes / (1024 * 1024)) + " MiB";
    if (static_cast<std::uint64_t>(status.st_size) > max_read_bytes) return fail(too_large);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(got) > max_read_bytes) return fail(too_large);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Checked on the whole text, so a character split across two reads is not rejected.
    if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// Writes the whole content to a new file beside the target and renames it over the
// target: a failed write leaves the old content, and a link planted at the target's
// name is replaced rather than followed.
Result<void> write_file(const fs::path& resolved, std::size_t create_from, std::string_view content) {
    auto target = TRY(open_target(resolved, create_from));
    int folder = target.folder.get();
    const char* name = target.name.c_str();

    std::optional<mode_t> keep_mode;
    struct stat existing {};
    // AT_SYMLINK_NOFOLLOW makes a link at the name show up as a link, which is refused with ELOOP.
    if (::fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode)) return fail(os_error_text(ELOOP));
        if (S_ISDIR(existing.st_mode)) return fail(os_error_text(EISDIR));
        // A file the agent may not write stays refused, as writing it in place would be.
        process::UniqueFd check(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // The probe is closed again when check leaves scope; nothing is written through it.
        if (!check.valid()) return fail(os_error_text(errno));
        // The permission bits, setuid, setgid and sticky included, carry over to the replacement
        // file.
        keep_mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(os_error_text(errno));
    }

    auto suffix = TRY(random::hex(6));
    // For "notes.txt" the temporary is ".notes.txt.<suffix>.tmp"; O_EXCL makes a clash or a file
    // planted at that name fail the open instead of being reused.
    std::string temporary = "." + target.name + "." + suffix + ".tmp";
    process::UniqueFd file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) return fail(os_error_text(errno));
    // Removes the temporary so that a failed write leaves no stray file beside the target.
    auto discard = [&](int error) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return fail(os_error_text(error));
    };
    if (keep_mode) ::fchmod(file.get(), *keep_mode);
    // Loops because write may take only part of the content.
    while (!content.empty()) {
        ssize_t written = ::write(file.get(), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return discard(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    // release hands the descriptor over so it is not closed twice, and the close result is checked
    // because some write errors surface only on close.
    if (::close(file.release()) != 0) return discard(errno);
    // Both names are relative to the same folder descriptor, so the rename replaces the target's
    // entry itself; a link at that name is replaced, not followed.
    if (::renameat(folder, temporary.c_str(), folder, name) != 0) return discard(errno);
    return {};
}

// A member that is a non-negative integer, else nothing.
std::optional<std::uint64_t> count_member(const Json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    // A negative number, a float, a string or a missing member all give nothing; -3 and 2.5 are
    // ignored.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Lines are numbered from 1, a trailing CR is dropped and the kept lines are joined by "\n" with
// no final newline; "a\r\nb\nc" with first 2 and limit 1 gives "b", and a first line past the end
// gives "".
std::string select_lines(const std::string& text, std::uint64_t first, std::optional<std::uint64_t> limit) {
    std::string out;
    std::uint64_t index = 0; // 1-based number of the current line after increment
    std::uint64_t kept = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t stop = end == std::string::npos ? text.size() : end;
        std::string_view line(text.data() + start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++index;
        if (index >= first) {
            // Checked before appending, so a limit of 0 yields an empty string.
            if (limit && kept >= *limit) break;
            if (kept > 0) out.push_back('\n');
            out.append(line);
            ++kept;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

Result<Json> read_text(const fs::path& resolved, const Json& params) {
    auto text = TRY(read_file(resolved));
    // `line` 0 counts as absent, and so does anything but a non-negative integer.
    std::uint64_t first = 1;
    if (auto line = count_member(params, "line"); line && *line > 0) first = *line;
    std::optional<std::uint64_t> limit = count_member(params, "limit");
    Json result = Json::object();
    // Only this path returns the bytes unchanged, with CRLF endings and a final newline; a
    // selection normalises both.
    if (first == 1 && !limit) {
        result["content"] = std::move(text);
    } else {
        result["content"] = select_lines(text, first, limit);
    }
    return result;
}

Result<Json> write_text(const fs::path& resolved, const fs::path& folder, const Json& params, const BeforeWrite& before_write) {
    // A missing or non-string content member leaves this empty, so the file is written empty.
    std::string_view content;
    auto it = params.find("content");
    if (it != params.end() && it->is_string()) content = it->get_ref<const std::string&>();
    if (before_write) {
        std::error_code error;
        // symlink_status sees a dangling link as existing; read_file then fails on it, so such a
        // write is not recorded.
        if (!fs::exists(fs::symlink_status(resolved, error))) {
            before_write(resolved, std::nullopt, content);
        } else if (auto previous = read_file(resolved)) {
            before_write(resolved, std::optional<std::string>(std::move(*previous)), content);
        }
        // A file that can't be read as text is written as before, and can't be undone.
    }
    // The folder's depth, e.g. 2 for "/w/p", lets write_file create only the missing folders below
    // the session folder.
    TRY(write_file(resolved, names_of(folder).size(), content));
    return Json(nullptr);
}

Result<Json> serve(const Json& request, const fs::path& folder, const BeforeWrite& before_write) {
    const Json null_value;
    // contains is checked first, so absent params read as null instead of being looked up on a
    // const value.
    const Json& params = request.contains("params") ? request["params"] : null_value;
    if (!params.is_object() || !params.contains("path") || !params["path"].is_string()) {
        return fail("path is required");
    }
    auto resolved = TRY(resolve_in_folder(params["path"].get_ref<const std::string&>(), folder));
    // Read without a type check; AgentSessions::serve_line passes only objects whose method is a
    // string starting with "fs/".
    const std::string& method = request["method"].get_ref<const std::string&>();
    if (method == "fs/read_text_file") return read_text(resolved, params);
    if (method == "fs/write_text_file") return write_text(resolved, folder, params, before_write);
    return fail("Not supported");
}

} // namespace

// For "/w/p/new/f.txt" where only "/w/p" exists, the result is the canonical "/w/p" with
// "new/f.txt" appended. Rejecting ".." first keeps the appended names from climbing, and canonical
// resolves links in the existing part, so a link leading out of the folder fails the final check.
Result<fs::path> resolve_in_folder(std::string_view text, const fs::path& folder) {
    fs::path path(text);
    if (!path.is_absolute()) return fail("path must be absolute, without ..");
    for (const auto& part : path) {
        if (part == "..") return fail("path must be absolute, without ..");
    }

    fs::path existing = path.root_path();
    for (const auto& name : names_of(path)) existing /= name;
    std::vector<fs::path> missing;
    std::error_code error;
    while (!fs::exists(existing, error)) {
        fs::path name = existing.filename();
        fs::path parent = existing.parent_path();
        // Guards the upward walk against a path that cannot shrink further, such as the root not
        // existing.
        if (name.empty() || parent.empty() || parent == existing) return fail("bad path");
        missing.push_back(std::move(name));
        existing = std::move(parent);
    }
    fs::path resolved = fs::canonical(existing, error);
    if (error) return fail(error.message());
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

    // Compared on the canonical form, which is why folder must be canonical too.
    if (!inside(names_of(resolved), names_of(folder))) return fail("outside the session folder");
    return resolved;
}

// Same limits as a read request: regular files only, at most max_read_bytes, valid UTF-8.
Result<std::string> read_confined(const fs::path& resolved) { return read_file(resolved); }

Result<void> replace_confined(const fs::path& resolved, const std::optional<std::string>& content) {
    if (content) return write_file(resolved, std::string::npos, *content);
    auto target = TRY(open_target(resolved, std::string::npos));
    // ENOENT is accepted, so removing a file that is already gone succeeds; no folder is created,
    // so a missing parent fails.
    if (::unlinkat(target.folder.get(), target.name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
}

FileAnswer answer_file_request(const Json& request, const fs::path& folder, const BeforeWrite& before_write) {
    // A request without an id gets a null id in the response.
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    Result<Json> result = serve(request, folder, before_write);
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = std::move(id);
    if (result) {
        response["result"] = std::move(*result);
        return {std::move(response), true};
    }
    // Every failure carries the same code, with the error text as its message.
    response["error"] = Json{{"code", file_error_code}, {"message", result.error()}};
    return {std::move(response), false};
}

Json file_notice(const Json& request, bool ok) {
    Json notice = Json::object();
    notice["jsonrpc"] = "2.0";
    notice["method"] = "_quorvan/fs";
    // The whole request, for a write its content too, travels to the web UI with the outcome.
    notice["params"] = Json{{"request", request}, {"ok", ok}};
    return notice;
}

} // namespace tq::acp
