#pragma once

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
// it is installed (checked afterwards), else an atomic write of the new text.
[[nodiscard]] Result<Json> apply(const Setup& setup, std::string_view id, Change change);

// The tool's own command line that makes the change, for the person to read.
[[nodiscard]] std::string displayed_claude_command(std::string_view cli, std::string_view executable, Change change);

} // namespace tq::aitools
