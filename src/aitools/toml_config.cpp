/*
 * Reads a TOML text, finds one server entry under the servers table, and produces an edited copy
 * that connects or disconnects that entry while leaving the other lines as they were. read parses
 * once and records the entry. edited parses again and takes one of two paths. For a one-line
 * inline servers table, it splices text at byte offsets worked out from parser positions.
 * Otherwise, outline maps every header and key/value statement to line ranges, the entry's lines
 * are marked removed, and new lines are inserted. Either way, checked parses the result again and
 * refuses it unless it equals the original tree with only the entry changed.
 */
#include "aitools/toml_config.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <toml++/toml.h>

#include "aitools/json_config.h"
#include "core/try.h"

namespace tq::aitools {
namespace {

// The top-level key for servers; outline and read match it only at the document root.
constexpr std::string_view servers_key = "mcp_servers";

// Both parser errors and any other exception become a failed Result, so callers never see a throw;
// a parse error adds the 1-based line and column where it begins.
Result<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        return fail("Couldn't read it as TOML: " + std::string(error.description()) + " (line " +
                    std::to_string(where.line) + ", column " + std::to_string(where.column) + ")");
    } catch (const std::exception& error) {
        return fail("Couldn't read it as TOML: " + std::string(error.what()));
    }
}

// A value that is not a table gives an Entry with is_table false and nothing else set. A command
// that is not a string, and args items that are not strings, are skipped. has_url records only
// that the key exists, whatever its type.
Entry entry_from_toml(const toml::node& node) {
    Entry entry;
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        entry.is_table = false;
        return entry;
    }
    if (const auto* command = table->get_as<std::string>("command")) entry.command = command->get();
    if (const auto* args = table->get_as<toml::array>("args")) {
        for (const auto& arg : *args) {
            if (const auto* text = arg.as_string()) entry.args.push_back(text->get());
        }
    }
    entry.has_url = table->contains("url");
    return entry;
}

// Where the document's statements stand, by line (1-based, as the parser counts).
// A statement is one key/value pair: from its key's line to the end of its value.
// Headers are the lines of [table] and [[array]] headers.
struct Layout {
    // first is the key's line and last the line where the value ends, so a multi-line array spans
    // several lines.
    struct Statement {
        std::uint32_t first;
        std::uint32_t last;
        bool in_entry;
    };
    struct Header {
        std::uint32_t line;
        bool in_servers;
        bool in_entry;
        bool is_entry; // the header that names the entry itself
    };
    std::vector<Statement> statements;
    std::vector<Header> headers;
};

// Depth 0 is the document root; in_servers and in_entry are passed down unchanged once set.
struct Place {
    int depth = 0;
    bool in_servers = false;
    bool in_entry = false;
};

void outline(const toml::table& table, Place place, Layout& layout) {
    for (const auto& [key, node] : table) {
        // Example: for a [mcp_servers.NAME] header, the servers key at depth 0 gives in_servers,
        // and NAME at depth 1 gives in_entry when it equals entry_name.
        Place child{place.depth + 1, place.in_servers || (place.depth == 0 && key.str() == servers_key),
                    place.in_entry || (place.depth == 1 && place.in_servers && key.str() == entry_name)};
        // True only at the step where in_entry first turns on, so tables below the entry get
        // false.
        const bool is_entry = !place.in_entry && child.in_entry;
        const std::uint32_t key_line = key.source().begin.line;
        // Inline tables are not handled here; they fall through and are recorded as one statement
        // spanning their lines.
        if (const auto* sub = node.as_table(); sub != nullptr && !sub->is_inline()) {
            // A table made by dotted keys carries its key's place; one made by a header
            // (its own, or a deeper one that created it implicitly) carries the header's.
            if (sub->source().begin != key.source().begin) {
                // A table made by dotted keys, like a.b = 1, starts where its key starts, so it
                // adds no header; its statements are still found by the recursion.
                layout.headers.push_back({sub->source().begin.line, child.in_servers, child.in_entry, is_entry});
            }
            outline(*sub, child, layout);
            continue;
        }
        // Each element of a non-empty [[array]] adds a header with is_entry false; an array of
        // inline tables is a plain statement.
        if (const auto* array = node.as_array(); array != nullptr && array->is_array_of_tables() &&
                                                 !array->empty() && !array->front().as_table()->is_inline()) {
            for (const auto& element : *array) {
                const auto& element_table = *element.as_table();
                layout.headers.push_back({element_table.source().begin.line, child.in_servers, child.in_entry, false});
                outline(element_table, child, layout);
            }
            continue;
        }
        // Scalars, arrays and inline tables are each one statement.
        layout.statements.push_back({key_line, node.source().end.line, child.in_entry});
    }
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                static constexpr char hex[] = "0123456789ABCDEF";
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// Each line keeps its '\n' (and any '\r' before it), and a last line without a break is kept.
// Empty text gives no lines, so edited then works with line_count 0. Example: "a\nb" gives "a\n"
// and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Removes an empty server table before comparing: a table that only held our entry
// has no header of its own and disappears with it.
void drop_empty_servers(toml::table& document) {
    // Only an empty table is erased; a non-table value under the key is left as it is.
    if (const auto* servers = document.get_as<toml::table>(servers_key); servers != nullptr && servers->empty()) {
        document.erase(servers_key);
    }
}

// The byte offset of a parser position (1-based line, 1-based column counted in
// characters), or npos when the text has no such place.
std::size_t offset_of(std::string_view text, const toml::source_position& position) {
    std::size_t at = 0;
    for (std::uint32_t line = 1; line < position.line; ++line) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return std::string_view::npos;
        ++at;
    }
    for (std::uint32_t column = 1; column < position.column; ++column) {
        if (at >= text.size() || text[at] == '\n') return std::string_view::npos;
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
}

// The inline form of the entry; checked expects exactly this command and args.
std::string entry_table_text(std::string_view executable) {
    return "{ command = " + toml_string(executable) + ", args = [\"mcp\"] }";
}

constexpr std::string_view disturbed_refusal = "Couldn't change the TOML file without disturbing it; it was left as is.";

constexpr std::string_view inline_dotted_refusal =
    "The one-line \u201cmcp_servers\u201d table uses dotted keys, which this app doesn't edit; write its servers "
    "as [mcp_servers.name] tables first. The file was left as is.";

// Connects or disconnects inside a one-line `mcp_servers = { ... }` table, in the way
// the person wrote it: the entry's value is replaced, appended after the last member,
// or removed with its comma.
Result<std::string> edited_inline(std::string_view text, const toml::table& servers, Change change,
                                  std::string_view executable) {
    // Byte offsets into the text; value_end is the parser's end position, just past the value.
    struct Member {
        std::size_t key_begin;
        std::size_t value_begin;
        std::size_t value_end;
        bool is_entry;
    };
    std::vector<Member> members;
    for (const auto& [key, node] : servers) {
        // A member written with a dotted key has no value text of its own to edit.
        if (node.source().begin == key.source().begin) return fail(std::string(inline_dotted_refusal));
        Member member{offset_of(text, key.source().begin), offset_of(text, node.source().begin),
                      offset_of(text, node.source().end), key.str() == entry_name};
        if (member.key_begin == std::string_view::npos || member.value_begin == std::string_view::npos ||
            member.value_end == std::string_view::npos) {
            return fail(std::string(disturbed_refusal));
        }
        members.push_back(member);
    }
    // Table iteration order need not match text order, so members are sorted by where their keys
    // start.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key_begin < b.key_begin; });
    const auto entry = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.is_entry; });
    // These span the whole inline table, braces included.
    const std::size_t table_begin = offset_of(text, servers.source().begin);
    const std::size_t table_end = offset_of(text, servers.source().end);
    if (table_begin == std::string_view::npos || table_end == std::string_view::npos) {
        return fail(std::string(disturbed_refusal));
    }
    auto replaced = [&](std::size_t from, std::size_t to, std::string_view with) {
        return std::string(text.substr(0, from)) + std::string(with) + std::string(text.substr(to));
    };
    const std::string value = entry_table_text(executable);
    if (change == Change::connect) {
        // Only the value text is replaced, so the key and the spacing around it are kept.
        if (entry != members.end()) return replaced(entry->value_begin, entry->value_end, value);
        // An empty table is rewritten whole: "{}" becomes "{ NAME = { ... } }".
        if (members.empty()) return replaced(table_begin, table_end, "{ " + std::string(entry_name) + " = " + value + " }");
        const std::size_t after = members.back().value_end;
        // The insertion goes right after the last value, so any spacing before the closing brace
        // stays after the new member.
        return replaced(after, after, ", " + std::string(entry_name) + " = " + value);
    }
    if (entry == members.end()) return std::string(text);
    if (members.size() == 1) return replaced(table_begin, table_end, "{}");
    // Cuts from the previous value's end to the entry's value end, taking the comma before the
    // entry: "{ a = 1, e = 2 }" becomes "{ a = 1 }".
    if (entry != members.begin()) return replaced(std::prev(entry)->value_end, entry->value_end, "");
    // The entry is first, so the cut runs from its key to the next key, taking its comma: "{ e =
    // 2, a = 1 }" becomes "{ a = 1 }".
    return replaced(entry->key_begin, std::next(entry)->key_begin, "");
}

// The edited text, read back: it must be the old document with only the entry changed.
Result<std::string> checked(const toml::table& document, std::string result, Change change, std::string_view executable) {
    auto reread = parse_toml(result);
    toml::table expected = document;
    if (change == Change::connect) {
        // On connect with no servers table, an empty one is added to the expected tree first,
        // matching the new header the edit writes.
        if (!expected.contains(servers_key)) expected.insert(servers_key, toml::table{});
        expected.get_as<toml::table>(servers_key)
            ->insert_or_assign(entry_name, toml::table{{"command", std::string(executable)}, {"args", toml::array{"mcp"}}});
    } else {
        // On disconnect, edited only gets here when the servers table exists and holds the entry.
        expected.get_as<toml::table>(servers_key)->erase(entry_name);
    }
    drop_empty_servers(expected);
    // A result that fails to parse is reported with the general refusal, not with the parser's
    // message.
    if (!reread) return fail(std::string(disturbed_refusal));
    drop_empty_servers(*reread);
    if (*reread != expected) return fail(std::string(disturbed_refusal));
    return result;
}

} // namespace

Result<TomlConfig> TomlConfig::read(std::string text) {
    TomlConfig config;
    config.m_text = std::move(text);
    // Empty or whitespace-only text is not parsed and gives no entry; edited later parses it as an
    // empty document.
    if (config.m_text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return config;
    auto document = TRY(parse_toml(config.m_text));
    // m_entry stays empty when the servers key is missing, is not a table, or lacks the entry.
    if (const auto* servers = document.get_as<toml::table>(servers_key)) {
        if (const toml::node* entry = servers->get(entry_name)) config.m_entry = entry_from_toml(*entry);
    }
    return config;
}

Result<std::string> TomlConfig::edited(Change change, std::string_view executable) const {
    auto parsed = TRY(parse_toml(m_text));
    const toml::table& document = parsed;
    const toml::node* servers_node = document.get(servers_key);
    const toml::table* servers = servers_node != nullptr ? servers_node->as_table() : nullptr;
    if (change == Change::connect && servers_node != nullptr && servers == nullptr) {
        return fail("\u201cmcp_servers\u201d isn't a table; the file was left as is.");
    }
    // Returns the original bytes without going through checked.
    if (change == Change::disconnect && (servers == nullptr || !servers->contains(entry_name))) return m_text;
    // An inline entry inside a header-style servers table does not take this path; it is a
    // statement and is handled by lines.
    if (servers != nullptr && servers->is_inline()) {
        auto result = TRY(edited_inline(m_text, *servers, change, executable));
        return checked(document, std::move(result), change, executable);
    }

    Layout layout;
    outline(document, {}, layout);
    const std::vector<std::string_view> lines = split_lines(m_text);
    const auto line_count = static_cast<std::uint32_t>(lines.size());

    std::vector<std::uint32_t> header_lines;
    for (const auto& header : layout.headers) header_lines.push_back(header.line);
    std::sort(header_lines.begin(), header_lines.end());
    // The last line of the block a header opens: its last statement before the next
    // header (comments and blank lines after that are left to what follows).
    auto block_end = [&](std::uint32_t header) {
        auto next = std::upper_bound(header_lines.begin(), header_lines.end(), header);
        const std::uint32_t limit = next == header_lines.end() ? line_count + 1 : *next;
        std::uint32_t last = header;
        for (const auto& statement : layout.statements) {
            if (statement.first > header && statement.first < limit) last = std::max(last, statement.last);
        }
        return std::min(last, line_count);
    };

    // The entry keeps its own header line when it is rewritten in place.
    std::optional<std::uint32_t> own_header;
    // An entry table created by a deeper header such as [mcp_servers.NAME.env] has that header's
    // line, so the line is shared and is not kept as the entry's own.
    for (const auto& header : layout.headers) {
        if (!header.is_entry) continue;
        bool shared = false;
        for (const auto& other : layout.headers) shared = shared || (!other.is_entry && other.in_entry && other.line == header.line);
        if (!shared) own_header = header.line;
    }
    const bool rewrite_in_place = change == Change::connect && own_header.has_value();

    // Indexed by 1-based line number, as remove and the output loop use it.
    std::vector<char> removed(line_count + 2, 0);
    auto remove = [&](std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t line = first; line <= last && line <= line_count; ++line) removed[line] = 1;
    };
    for (const auto& header : layout.headers) {
        if (!header.in_entry) continue;
        if (rewrite_in_place && header.line == *own_header) {
            // Only the body is dropped; the kept header line later receives the new command and
            // args lines.
            remove(header.line + 1, block_end(header.line));
            continue;
        }
        remove(header.line, block_end(header.line));
        // Tables are set apart by one blank line; it goes with the table.
        if (header.line > 1 && is_blank_line(lines[header.line - 2])) removed[header.line - 1] = 1;
    }
    // This covers entry lines without their own header, such as NAME = { ... } under [mcp_servers]
    // or dotted keys written at the root.
    for (const auto& statement : layout.statements) {
        if (statement.in_entry) remove(statement.first, statement.last);
    }

    std::vector<std::string> inserted;
    // With no servers tables, the new table goes after the last line; with an empty file this is
    // 0, meaning before all lines.
    std::uint32_t insert_after = line_count;
    if (change == Change::connect) {
        const std::string command = "command = " + toml_string(executable);
        const std::string args = "args = [\"mcp\"]";
        if (rewrite_in_place) {
            inserted = {command, args};
            insert_after = *own_header;
        } else {
            // Beside the other servers' tables when there are any, else at the end.
            std::optional<std::uint32_t> last_servers_header;
            // [mcp_servers] itself counts here, so the new table follows the block of whichever
            // servers header appears last.
            for (const auto& header : layout.headers) {
                if (header.in_servers && !header.in_entry) {
                    last_servers_header = std::max(last_servers_header.value_or(0), header.line);
                }
            }
            if (last_servers_header) insert_after = block_end(*last_servers_header);
            // A blank separator line is added only when the file already has lines.
            if (line_count > 0) inserted.emplace_back();
            inserted.push_back("[mcp_servers.tessavel]");
            inserted.push_back(command);
            inserted.push_back(args);
        }
    }

    const std::string_view line_break = line_break_style(m_text);
    std::vector<std::string> out_lines;
    out_lines.reserve(lines.size() + inserted.size());
    auto insert_here = [&] {
        // Each inserted line gets the file's own line break.
        for (const auto& line : inserted) out_lines.push_back(line + std::string(line_break));
    };
    if (insert_after == 0) insert_here();
    for (std::uint32_t line = 1; line <= line_count; ++line) {
        if (!removed[line]) out_lines.emplace_back(lines[line - 1]);
        // Insertion follows the line's position even when that line was removed, so new lines take
        // the place of a removed block.
        if (line == insert_after) insert_here();
    }
    // The file keeps its own choice of ending with a line break or not.
    const bool final_break = m_text.empty() || m_text.ends_with('\n');
    std::string result;
    result.reserve(m_text.size() + 128);
    for (std::size_t i = 0; i < out_lines.size(); ++i) {
        std::string& line = out_lines[i];
        const bool last = i + 1 == out_lines.size();
        const bool has_break = line.ends_with('\n');
        // Lines here may lack a break only when they come from the original last line; if other
        // lines now follow it, it gains one.
        if (!has_break && (!last || final_break)) line += line_break;
        // The original text had no final break, so the last line's "\r\n" or "\n" is removed to
        // match.
        if (has_break && last && !final_break) line.resize(line.ends_with("\r\n") ? line.size() - 2 : line.size() - 1);
        result += line;
    }

    // Line edits are returned only after the same read-back check as inline edits.
    return checked(document, std::move(result), change, executable);
}

} // namespace tq::aitools
