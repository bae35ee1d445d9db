#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aitools/entry.h"
#include "core/json.h"
#include "core/result.h"

namespace tq::aitools {

// Where things are on this computer, gathered anew for every call.
struct Environment {
    std::filesystem::path home;
    std::filesystem::path config;
    std::optional<std::filesystem::path> claude_config_dir;
    std::optional<std::filesystem::path> codex_home;
    std::optional<std::filesystem::path> claude_cli;
    std::vector<std::filesystem::path> search_path;
};

// What the commands take from outside: in production this program's own path, the
// tool search path and the documented waits; tests pass their own.
struct Setup {
    std::optional<std::filesystem::path> executable;
    std::vector<std::filesystem::path> search_path;
    std::chrono::milliseconds claude_time_limit{30'000};
    std::chrono::milliseconds claude_poll_interval{100};
    // Where earlier versions of the configuration files are kept; none are without it.
    std::optional<std::filesystem::path> history_root = std::nullopt;
};

[[nodiscard]] Setup production_setup();

// Home and config folders, the CLAUDE_CONFIG_DIR and CODEX_HOME overrides, and the
// Claude CLI looked up in the search path.
[[nodiscard]] Result<Environment> gather_environment(const std::vector<std::filesystem::path>& search_path);

enum class Format { json, toml };

struct Tool {
    std::string_view id;
    std::string_view name;
    Format format;
    std::string_view root_key;
};

inline constexpr std::array<Tool, 5> tools = {{
    {"claude-code", "Claude Code", Format::json, "mcpServers"},
    {"claude-desktop", "Claude Desktop", Format::json, "mcpServers"},
    {"cursor", "Cursor", Format::json, "mcpServers"},
    {"codex", "Codex", Format::toml, "mcp_servers"},
    {"vscode", "VS Code", Format::json, "servers"},
}};

[[nodiscard]] Result<const Tool*> tool_by_id(std::string_view id);

[[nodiscard]] std::filesystem::path config_path(const Tool& tool, const Environment& environment);

// The first sign that the tool is installed, or nullopt.
[[nodiscard]] std::optional<std::filesystem::path> installed_evidence(const Tool& tool, const Environment& environment);

// This executable's path as text, or the reason it is unknown.
[[nodiscard]] Result<std::string> executable_text(const Setup& setup);

// A configuration file's contents: missing counts as empty text.
struct ConfigText {
    bool exists = false;
    std::string text;
};

// Fails with the system's reason (a folder, no access, not UTF-8 text, ...).
[[nodiscard]] Result<ConfigText> read_config(const std::filesystem::path& path);

// The entry as a tool's file holds it, read from the text; fails with the reason the
// person reads when the text cannot be parsed.
[[nodiscard]] Result<std::optional<Entry>> find_entry(const Tool& tool, const std::string& text);

// One element of `aitools_status`. With `history_root`, `dropped` says that this
// program's last change left its entry in the file and it is gone now: the tool (or
// someone) rewrote the file without it.
[[nodiscard]] Json tool_status(const Tool& tool, const Environment& environment, std::string_view executable,
                               const std::optional<std::filesystem::path>& history_root = std::nullopt);

[[nodiscard]] Result<Json> status(const Setup& setup);

} // namespace tq::aitools
