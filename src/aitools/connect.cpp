/*
 * Previews and makes the change that adds or removes this application's server entry in an AI
 * tool's configuration file, and restores earlier versions. prepare gathers the environment, tool,
 * executable path and current file text, and compute_new_text derives the text the change would
 * leave; preview shows it as a diff. apply and restore rewrite the file under a per-file lock,
 * refusing when a given digest no longer matches the file, after copying the old text to the
 * backup and into ConfigHistory, then note whether the entry was left in place. For Claude Code
 * with its CLI found, apply lets the CLI edit first.
 */
#include "aitools/connect.h"

#include "aitools/claude_cli.h"
#include "aitools/config_writer.h"
#include "aitools/history.h"
#include "aitools/json_config.h"
#include "aitools/toml_config.h"
#include "aitools/unified_diff.h"
#include "core/log.h"
#include "core/text.h"
#include "core/tool_search.h"
#include "core/try.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <openssl/sha.h>

namespace tq::aitools {
namespace {

// Returned by prepare when the executable's path contains /AppTranslocation/ or starts with
// /Volumes/, so such a path is never written into any configuration.
constexpr std::string_view transient_refusal =
    "Move Tessavel Quorvan to your Applications folder and open it from there first: AI tools need a lasting path to it.";

// Everything one connect or disconnect needs, gathered by prepare in one pass: the file as read
// now, the link its current entry has, and the text it would have after the change. new_text
// equals file.text when nothing needs to change.
struct Prepared {
    Environment environment;
    const Tool* tool = nullptr;
    std::string executable;
    std::filesystem::path config_path;
    ConfigText file;
    // Set by compute_new_text; apply's Claude path reads it to remove an other_copy entry before
    // adding.
    Link link = Link::absent;
    std::string new_text;
};

// The entry's JSON value per tool: Claude Code gets type stdio and an empty env object, vscode
// gets type stdio, every other JSON tool only command and args. args is always the single element
// mcp, which classify requires before it will call an entry connected.
Json entry_value(const Tool& tool, const std::string& executable) {
    const Json args = Json::array({"mcp"});
    if (tool.id == "claude-code") {
        return Json{{"type", "stdio"}, {"command", executable}, {"args", args}, {"env", Json::object()}};
    }
    if (tool.id == "vscode") return Json{{"type", "stdio"}, {"command", executable}, {"args", args}};
    return Json{{"command", executable}, {"args", args}};
}

// The text the file should have after the change, and the link it has now.
Result<std::string> compute_new_text(const Tool& tool, const std::string& text, const std::string& executable,
                                     Change change, Link& link) {
    // Settles the cases that need no edit: a foreign entry is refused, an entry already in the
    // wanted state returns the text unchanged (so preview shows no diff), and nullopt means the
    // format's own edit must run. It fills link for the caller before deciding.
    auto refuse_or_keep = [&](const std::optional<Entry>& entry) -> std::optional<Result<std::string>> {
        link = classify(entry, executable);
        if (link == Link::foreign) {
            return Result<std::string>(fail(std::string("There's already an \u201c") + std::string(entry_name) +
                                            "\u201d entry that isn't this app's. Rename or remove it in that file "
                                            "first; it was left as is."));
        }
        // Example: connect with link other_copy falls through to nullopt, so the edit points the
        // entry at this executable; disconnect with other_copy also edits, removing it.
        if ((change == Change::connect && link == Link::connected) || (change == Change::disconnect && link == Link::absent)) {
            return Result<std::string>(text);
        }
        return std::nullopt;
    };
    // TOML tools build the entry from the executable themselves; JSON tools are given
    // entry_value's object under the tool's root_key.
    if (tool.format == Format::toml) {
        auto config = TRY(TomlConfig::read(text));
        if (auto decided = refuse_or_keep(config.entry())) return *decided;
        return config.edited(change, executable);
    }
    auto config = TRY(JsonConfig::read(text, std::string(tool.root_key)));
    if (auto decided = refuse_or_keep(config.entry())) return *decided;
    return config.edited(change, entry_value(tool, executable));
}

// Fails at the first failing step, in this order: environment, tool id, executable path, the
// transient-path refusal, reading the file, computing the new text. Nothing is written here, so
// preview and apply can both call it.
Result<Prepared> prepare(const Setup& setup, std::string_view id, Change change) {
    Prepared prepared;
    auto environment = TRY(gather_environment(setup.search_path));
    prepared.environment = std::move(environment);
    auto tool = TRY(tool_by_id(id));
    prepared.tool = tool;
    auto executable = TRY(executable_text(setup));
    prepared.executable = std::move(executable);
    const std::string_view path = prepared.executable;
    // Checked on the executable text before the configuration is even read, so a refused path
    // never reaches a diff or a write.
    if (path.find("/AppTranslocation/") != std::string_view::npos || path.starts_with("/Volumes/")) {
        return fail(std::string(transient_refusal));
    }
    prepared.config_path = config_path(*prepared.tool, prepared.environment);
    auto file = TRY(read_config(prepared.config_path));
    prepared.file = std::move(file);
    auto new_text = TRY(compute_new_text(*prepared.tool, prepared.file.text, prepared.executable, change, prepared.link));
    prepared.new_text = std::move(new_text);
    return prepared;
}

// For display only: text with a space is wrapped in double quotes, anything else is returned as
// is; no other escaping is done.
std::string display_quoted(std::string_view text) {
    if (text.find(' ') == std::string_view::npos) return std::string(text);
    return "\"" + std::string(text) + "\"";
}

// The part after -- is the server command, the executable followed by mcp, the same args
// entry_value writes.
std::vector<std::string> claude_add_args(const std::string& executable) {
    return {"mcp", "add", "--scope", "user", std::string(entry_name), "--", executable, "mcp"};
}

std::vector<std::string> claude_remove_args() { return {"mcp", "remove", "--scope", "user", std::string(entry_name)}; }

std::shared_ptr<spdlog::logger> logger() { return log::module("aitools"); }

// Lets Claude Code's own CLI make the change and checks the outcome in the file.
bool change_through_claude(const Setup& setup, const Prepared& prepared, Change change) {
    // Returns true only when every CLI call succeeded and a fresh tool_status shows the wanted
    // link; each false return logs a warning and leaves apply to edit the file itself.
    ClaudeRun run;
    run.program = *prepared.environment.claude_cli;
    // Gives the CLI the search path used to find it, when that path can be joined into one
    // variable; otherwise path_variable keeps its default.
    if (auto joined = tools::joined_search_path(prepared.environment.search_path)) run.path_variable = *joined;
    run.claude_config_dir = prepared.environment.claude_config_dir;
    run.time_limit = setup.claude_time_limit;
    run.poll_interval = setup.claude_poll_interval;
    auto run_with = [&](std::vector<std::string> args) {
        run.args = std::move(args);
        auto outcome = run_claude(run);
        if (!outcome) logger()->warn("{}; editing the file directly", outcome.error());
        return outcome.has_value();
    };
    if (change == Change::connect) {
        // An entry naming another copy is removed before the add; either call failing ends the CLI
        // route.
        if (prepared.link == Link::other_copy && !run_with(claude_remove_args())) return false;
        if (!run_with(claude_add_args(prepared.executable))) return false;
    } else if (!run_with(claude_remove_args())) {
        return false;
    }
    // The outcome is judged from the file as it now reads, not from the CLI's exit alone. Example:
    // a connect that leaves link other_copy does not equal connected, so this returns false.
    const Json now = tool_status(*prepared.tool, prepared.environment, prepared.executable);
    const std::string wanted = change == Change::connect ? "connected" : "absent";
    if (now["link"] == wanted) return true;
    logger()->warn("claude left Claude Code {}; editing the file directly", now["link"].get<std::string>());
    return false;
}

} // namespace

// Mirrors claude_add_args and claude_remove_args as one readable line, with the CLI and executable
// passed through display_quoted; this string is never run.
std::string displayed_claude_command(std::string_view cli, std::string_view executable, Change change) {
    std::string out = display_quoted(cli);
    if (change == Change::connect) {
        out += " mcp add --scope user ";
        out += entry_name;
        out += " -- " + display_quoted(executable) + " mcp";
    } else {
        out += " mcp remove --scope user ";
        out += entry_name;
    }
    return out;
}

// Digest of the exact bytes; exists false gives missing whatever the text is, so an absent file
// and an empty one never share a digest.
std::string file_digest(bool exists, std::string_view text) {
    if (!exists) return "missing";
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return "sha256:" + text::to_hex(digest);
}

std::string changed_since_preview(std::string_view config_path) {
    return std::string(config_path) + " changed since the preview, so nothing was applied.";
}

// Reads and computes through prepare and writes nothing. When compute_new_text kept the text,
// changes is false, the diff empty and command null. backup_path is null for a missing file
// because apply keeps no backup of one.
Result<Json> preview(const Setup& setup, std::string_view id, Change change) {
    auto prepared = TRY(prepare(setup, id, change));
    const bool changes = prepared.new_text != prepared.file.text;
    const std::string path = prepared.config_path.string();
    Json result = Json::object();
    result["id"] = prepared.tool->id;
    result["config_path"] = path;
    result["diff"] = changes ? unified_diff(prepared.file.text, prepared.new_text, path) : std::string();
    result["changes"] = changes;
    result["backup_path"] = prepared.file.exists ? Json(backup_path(prepared.config_path).string()) : Json(nullptr);
    const auto& cli = prepared.environment.claude_cli;
    // Set only when Claude Code's CLI was found, since only then would apply run it.
    result["command"] = changes && prepared.tool->id == "claude-code" && cli
                            ? Json(displayed_claude_command(cli->string(), prepared.executable, change))
                            : Json(nullptr);
    // What the page hands back with the apply, so that only this change is made.
    result["file_digest"] = file_digest(prepared.file.exists, prepared.file.text);
    return result;
}

namespace {

// One apply at a time per configuration file: two at once would share the temporary
// file beside it and each could remove or rename the other's.
std::mutex& apply_lock(const std::filesystem::path& config_path) {
    // The table and its mutexes live for the whole program and entries are never erased, so the
    // returned reference stays valid after table_mutex is released.
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(table_mutex);
    auto& entry = locks[config_path.string()];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

// Wall-clock time, stored as each kept version's time_ms.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The history is a convenience beside the backup: a folder it cannot use is logged and
// the change goes ahead.
void remember(const Setup& setup, const std::filesystem::path& config_path, std::string_view previous, std::string_view action) {
    // Without a history root no versions are kept at all; failures to keep one are only logged.
    if (!setup.history_root) return;
    if (auto kept = ConfigHistory(*setup.history_root, config_path).remember(previous, action, now_ms()); !kept) {
        logger()->warn("couldn't keep the earlier version of {}: {}", config_path.string(), kept.error());
    }
}

// Like remember, skipped without a history root and only logged on failure.
void note_left_connected(const Setup& setup, const std::filesystem::path& config_path, bool connected) {
    if (!setup.history_root) return;
    if (auto noted = ConfigHistory(*setup.history_root, config_path).set_left_connected(connected); !noted) {
        logger()->warn("couldn't note the state of {}: {}", config_path.string(), noted.error());
    }
}

} // namespace

Result<Json> apply(const Setup& setup, std::string_view id, Change change, const std::optional<std::string>& expected_digest) {
    // This pass is needed only for config_path, which picks the lock; its other results are
    // discarded.
    auto located = TRY(prepare(setup, id, change));
    std::lock_guard serial(apply_lock(located.config_path));
    // Prepared again under the lock: an apply that just finished may have changed it.
    auto prepared = TRY(prepare(setup, id, change));
    // The person confirmed the diff of one reading of the file; a file that changed since
    // (the tool itself, an editor) would get a change nobody reviewed.
    if (expected_digest && *expected_digest != file_digest(prepared.file.exists, prepared.file.text)) {
        return fail(changed_since_preview(prepared.config_path.string()));
    }
    Json result = Json::object();
    result["id"] = prepared.tool->id;
    // Nothing to change, including when the entry is already in the wanted state: no backup, no
    // history version, and the left-connected note is not touched.
    if (prepared.new_text == prepared.file.text) {
        result["changed"] = false;
        result["backup_path"] = nullptr;
        result["how"] = "already up to date";
        return result;
    }
    const std::string path = prepared.config_path.string();
    Json backup = nullptr;
    // A missing file gets no backup and no history version, so backup_path stays null. A failed
    // backup stops the apply before anything is written; otherwise the backup exists before either
    // route writes.
    if (prepared.file.exists) {
        const auto backup_file = backup_path(prepared.config_path);
        if (auto kept = keep_backup(prepared.config_path, backup_file); !kept) {
            return fail("Couldn't keep a backup of " + backup_file.string() + ": " + kept.error());
        }
        backup = backup_file.string();
        // Kept only after the backup succeeded; a failure here is logged and the apply continues.
        remember(setup, prepared.config_path, prepared.file.text, change == Change::connect ? "connect" : "disconnect");
    }
    // Prefixes write_atomically's system error with the path for the person.
    auto write = [&](const std::string& text) -> Result<void> {
        if (auto written = write_atomically(prepared.config_path, text); !written) {
            return fail("Couldn't write " + path + ": " + written.error());
        }
        return {};
    };
    std::string how = "edited " + path;
    // Claude Code goes through its CLI only when the environment found one; every other tool, and
    // Claude Code without it, gets prepared.new_text written directly.
    if (prepared.tool->id == "claude-code" && prepared.environment.claude_cli) {
        if (change_through_claude(setup, prepared, change)) {
            how = change == Change::connect ? "claude mcp add" : "claude mcp remove";
        } else {
            // The CLI failed or left the file otherwise: edit what is there now.
            auto file = TRY(read_config(prepared.config_path));
            // The fallback re-reads and recomputes because the CLI may have changed the file
            // partly; this link is not used further, and a foreign entry found now fails the
            // apply.
            Link link = Link::absent;
            auto new_text = TRY(compute_new_text(*prepared.tool, file.text, prepared.executable, change, link));
            TRY(write(new_text));
        }
    } else {
        TRY(write(prepared.new_text));
    }
    // Reached only after a successful change by either route: connect notes true, disconnect
    // false.
    note_left_connected(setup, prepared.config_path, change == Change::connect);
    result["changed"] = true;
    result["backup_path"] = std::move(backup);
    result["how"] = how;
    return result;
}

// Takes no lock and writes nothing. Each version's diff runs from the current text to the kept
// one; a version whose text can't be read is left out.
Result<Json> history(const Setup& setup, std::string_view id) {
    auto environment = TRY(gather_environment(setup.search_path));
    auto tool = TRY(tool_by_id(id));
    const auto path = config_path(*tool, environment);
    auto file = TRY(read_config(path));
    Json versions = Json::array();
    if (setup.history_root) {
        const ConfigHistory kept(*setup.history_root, path);
        for (const auto& version : kept.versions()) {
            auto text = kept.text(version.serial);
            if (!text) continue;
            // A missing file counts as a change even against an empty kept text, matching
            // file_digest's distinction.
            const bool changes = *text != file.text || !file.exists;
            versions.push_back(Json{{"version", version.serial},
                                    {"time", version.time_ms},
                                    {"action", version.action},
                                    {"changes", changes},
                                    {"diff", changes ? unified_diff(file.text, *text, path.string()) : std::string()}});
        }
    }
    Json result = Json::object();
    result["id"] = tool->id;
    result["config_path"] = path.string();
    result["backup_path"] = file.exists ? Json(backup_path(path).string()) : Json(nullptr);
    // Each version's diff is from this reading: a restore given it changes only this text.
    result["file_digest"] = file_digest(file.exists, file.text);
    result["versions"] = std::move(versions);
    return result;
}

// Unlike apply, the digest is required and compared under the lock with a fresh reading. The kept
// text is written as is, and the replaced text becomes the backup and the newest version with
// action restore.
Result<Json> restore(const Setup& setup, std::string_view id, std::uint64_t version, std::string_view expected_digest) {
    if (!setup.history_root) return fail("No earlier versions are kept on this computer.");
    auto environment = TRY(gather_environment(setup.search_path));
    auto tool = TRY(tool_by_id(id));
    const auto path = config_path(*tool, environment);
    std::lock_guard serial(apply_lock(path));
    auto file = TRY(read_config(path));
    if (expected_digest != file_digest(file.exists, file.text)) return fail(changed_since_preview(path.string()));
    ConfigHistory kept(*setup.history_root, path);
    // Fails when the index no longer lists this serial, for example once it was dropped as one of
    // the oldest.
    auto text = TRY(kept.text(version));
    Json result = Json::object();
    result["id"] = tool->id;
    // A missing file is always written, even when the kept text is empty.
    if (file.exists && text == file.text) {
        result["changed"] = false;
        result["backup_path"] = nullptr;
        result["how"] = "already up to date";
        return result;
    }
    Json backup = nullptr;
    if (file.exists) {
        const auto backup_file = backup_path(path);
        if (auto copied = keep_backup(path, backup_file); !copied) {
            return fail("Couldn't keep a backup of " + backup_file.string() + ": " + copied.error());
        }
        backup = backup_file.string();
        remember(setup, path, file.text, "restore");
    }
    if (auto written = write_atomically(path, text); !written) {
        return fail("Couldn't write " + path.string() + ": " + written.error());
    }
    // Whether the restored text holds this program's entry decides what a later
    // absence of it means.
    auto entry = find_entry(*tool, text);
    auto executable = executable_text(setup);
    // The left-connected note changes only when both lookups succeed; otherwise it keeps its
    // previous value. An other_copy or foreign entry notes false.
    if (entry && executable) note_left_connected(setup, path, classify(*entry, *executable) == Link::connected);
    result["changed"] = true;
    result["backup_path"] = std::move(backup);
    result["how"] = "restored " + path.string();
    return result;
}

} // namespace tq::aitools
