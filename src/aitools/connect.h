#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "aitools/catalogue.h"
#include "aitools/entry.h"
#include "core/json.h"
#include "core/result.h"

namespace tq::aitools {

// What connecting or disconnecting a tool would change: the diff, whether anything
// changes, the backup that would be kept and, for Claude Code, the CLI command.
[[nodiscard]] Result<Json> preview(const Setup& setup, std::string_view id, Change change);

// Makes the change: a backup of the old file, then the Claude CLI for Claude Code when
// it is installed (checked afterwards), else an atomic write of the new text. With
// `expected_digest` (a preview's `file_digest`), only while the file still holds the text
// that preview was made from; otherwise it refuses with `changed_since_preview`.
[[nodiscard]] Result<Json> apply(const Setup& setup, std::string_view id, Change change,
                                 const std::optional<std::string>& expected_digest = std::nullopt);

// The kept earlier versions of a tool's configuration file, newest first, each with the
// diff from the file as it is now to that version, and the `file_digest` of that reading.
[[nodiscard]] Result<Json> history(const Setup& setup, std::string_view id);

// Puts a kept version back, only while the file still has the text whose digest the
// person's history reading named (else `changed_since_preview`). The text it replaces
// is kept as the single backup and as the newest version.
[[nodiscard]] Result<Json> restore(const Setup& setup, std::string_view id, std::uint64_t version, std::string_view expected_digest);

// Names a configuration file's text as read, for comparing it with a later reading:
// "sha256:" and the text's digest, or "missing" when there is no file.
[[nodiscard]] std::string file_digest(bool exists, std::string_view text);

// The refusal of an apply whose file changed after the preview the person confirmed.
[[nodiscard]] std::string changed_since_preview(std::string_view config_path);

// The tool's own command line that makes the change, for the person to read.
[[nodiscard]] std::string displayed_claude_command(std::string_view cli, std::string_view executable, Change change);

} // namespace tq::aitools
