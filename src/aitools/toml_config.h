#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aitools/entry.h"
#include "core/result.h"

namespace tq::aitools {

// Codex's TOML configuration. The parser finds the `mcp_servers.tessavel` entry and
// where every header and key/value line stands; the edits are made on those lines, so
// every other byte of the file, its comments and layout included, stays as it was.
class TomlConfig {
public:
    // Fails with the reason the person reads when the text is not TOML.
    [[nodiscard]] static Result<TomlConfig> read(std::string text);

    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] const std::optional<Entry>& entry() const { return m_entry; }

    // The text after connecting (a `[mcp_servers.tessavel]` table that starts
    // `executable` with "mcp", or the same as an inline table inside a one-line
    // `mcp_servers`) or disconnecting.
    [[nodiscard]] Result<std::string> edited(Change change, std::string_view executable) const;

private:
    TomlConfig() = default;

    std::string m_text;
    std::optional<Entry> m_entry;
};

} // namespace tq::aitools
