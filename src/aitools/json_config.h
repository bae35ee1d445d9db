#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aitools/entry.h"
#include "core/json.h"
#include "core/result.h"

namespace tq::aitools {

// The members of one JSON object as they stand in the text: decoded key, where the key
// starts and where the value starts and ends (one past its last byte).
struct JsonMember {
    std::string key;
    std::size_t key_start = 0;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
};

struct JsonObjectOutline {
    std::size_t open = 0;  // the opening brace
    std::size_t close = 0; // the closing brace
    std::vector<JsonMember> members;
};

// Checks that text is one JSON value (RFC 8259, a leading byte order mark allowed) and,
// when it is an object, returns the outline of the root object. nullopt means the text
// is not valid JSON; a valid document whose root is not an object gives an outline
// with `open` set to npos.
// `depth`, when given, receives the deepest nesting of objects and arrays.
[[nodiscard]] std::optional<JsonObjectOutline> scan_json_document(std::string_view text, std::size_t* depth = nullptr);

// Documents nested deeper than this are read but not changed.
inline constexpr std::size_t max_edit_depth = 512;

// Equality of two documents as a reader of the file sees them: objects are unordered
// sets of members, arrays are compared element by element, and an integer never equals
// a floating-point number.
[[nodiscard]] bool same_json(const Json& a, const Json& b);

// Writes a value one member or element per line, with `unit` per level of nesting
// after `indent`; empty objects and arrays stay "{}" and "[]"; no final line break.
[[nodiscard]] std::string pretty_json(const Json& value, std::string_view unit, std::string_view line_break,
                                      std::string_view indent = {});

// The leading run of spaces and tabs of the first indented line that holds something,
// or two spaces.
[[nodiscard]] std::string indent_unit(std::string_view text);

// "\r\n" when the text's first line break is one, else "\n".
[[nodiscard]] std::string_view line_break_style(std::string_view text);

// One AI tool's JSON configuration: the text as read, where the server list and our
// entry stand in it, and the edits that keep every other byte as it was.
class JsonConfig {
public:
    // Fails with the reason the person reads when the text is not JSON. The text is not
    // copied (these files can be megabytes): it must outlive the object.
    [[nodiscard]] static Result<JsonConfig> read(std::string_view text, std::string root_key);

    [[nodiscard]] const std::optional<Entry>& entry() const { return m_entry; }

    // The text after connecting (setting the entry to `entry_value`) or disconnecting.
    // Edits in place when the layout allows it and the result reads back as the wanted
    // document; otherwise writes the whole document in pretty form.
    [[nodiscard]] Result<std::string> edited(Change change, const Json& entry_value) const;

private:
    JsonConfig() = default;

    [[nodiscard]] Result<Json> target_servers(Change change, const Json& entry_value) const;
    [[nodiscard]] std::optional<std::string> text_edit(Change change, const Json& entry_value) const;
    [[nodiscard]] bool reads_as_target(std::string_view edited, const std::optional<Json>& servers) const;
    [[nodiscard]] Result<std::string> pretty_document(Change change, const Json& entry_value) const;

    std::string_view m_text;
    std::string m_root_key;
    bool m_blank = false;
    bool m_bom = false;
    std::size_t m_depth = 0;
    bool m_root_is_object = false;
    JsonObjectOutline m_root;
    std::optional<std::size_t> m_servers_member; // index in m_root.members (the one that counts)
    bool m_servers_is_object = false;
    JsonObjectOutline m_servers;
    std::optional<std::size_t> m_entry_member; // index in m_servers.members
    std::optional<Entry> m_entry;
};

[[nodiscard]] Entry entry_from_json(const Json& value);

} // namespace tq::aitools
