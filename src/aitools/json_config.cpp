/*
 * Reads an AI tool's JSON configuration and produces its text after adding, replacing or removing
 * one server entry, changing as few bytes as it can. A hand-written Scanner checks the whole
 * document in one pass and records the byte offsets of the root object's members; read then
 * outlines the server-list object and parses only the entry with the Json library. edited works
 * out the wanted server list with target_servers and tries a splice from text_edit. It keeps the
 * splice only if reads_as_target scans it back and finds the same document, and otherwise falls
 * back to pretty_document, which rewrites everything. JsonConfig keeps only a view of the text, so
 * every later call reads the caller's buffer.
 */
#include "aitools/json_config.h"

#include "core/try.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace tq::aitools {
namespace {

// Also marks an outline whose root is not an object (`open == npos`).
constexpr std::size_t npos = std::string_view::npos;

// Bytes that may stand in a JSON string without further checks.
constexpr std::array<bool, 256> plain_string_bytes = [] {
    // Printable ASCII only: control bytes, the quote, the backslash and every byte from 0x80 up
    // stop the fast loop in string(), which then checks them one at a time.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = true;
    table['"'] = false;
    table['\\'] = false;
    return table;
}();

// Only the four whitespace bytes JSON allows; unlike is_blank, form feed and vertical tab are not
// skipped here, so a document that contains them fails to scan.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 takes the two-byte branch:
// 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9. decode never passes more than 0x10FFFF, which
// is the largest value a surrogate pair can form.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A validating reader over JSON text. It builds no values: a multi-megabyte file is
// checked in one pass, and only the few objects we edit are outlined.
class Scanner {
public:
    // Starts at `pos`. read uses this to outline the server list again, starting from its brace.
    Scanner(std::string_view text, std::size_t pos) : m_text(text), m_pos(pos) {}

    [[nodiscard]] std::size_t pos() const { return m_pos; }
    // The deepest nesting seen inside the values skipped so far.
    [[nodiscard]] std::size_t max_depth() const { return m_max_depth; }
    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
    // Past the end this gives '\0', which matches no case in value() or number(). Truncated input
    // therefore fails a check instead of reading out of bounds.
    [[nodiscard]] char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

    void skip_space() {
        while (m_pos < m_text.size() && is_json_space(m_text[m_pos])) ++m_pos;
    }

    // An object starting at the current '{', with its members' places.
    std::optional<JsonObjectOutline> object() {
        // Precondition: the current byte is '{'. Repeated keys are all recorded in text order, and
        // last_member later picks the one that counts.
        JsonObjectOutline outline;
        outline.open = m_pos++;
        skip_space();
        if (peek() == '}') {
            outline.close = m_pos++;
            return outline;
        }
        for (;;) {
            skip_space();
            JsonMember member;
            member.key_start = m_pos;
            // key_start is the offset of the opening quote, so a splice that starts there removes
            // the whole key.
            if (peek() != '"' || !string(&member.key)) return std::nullopt;
            skip_space();
            if (peek() != ':') return std::nullopt;
            ++m_pos;
            skip_space();
            member.value_start = m_pos;
            // value_end falls right after the value, before any space or comma. This is where
            // text_edit inserts a new member after the last one.
            if (!value()) return std::nullopt;
            member.value_end = m_pos;
            outline.members.push_back(std::move(member));
            skip_space();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() != '}') return std::nullopt;
            outline.close = m_pos++;
            return outline;
        }
    }

    // Skips one complete value, checking it. Nesting is tracked on a heap stack so
    // that deeply nested input cannot exhaust the thread's stack.
    bool value() {
        // Each unclosed container pushes the byte that must close it. Scalars complete at once,
        // and containers loop back to read their first element. For example, {"a":[1]} pushes '}'
        // and then ']', so max_depth reaches 2.
        std::vector<char> open;
        for (;;) {
            skip_space();
            bool complete = false;
            switch (peek()) {
            case '{':
                ++m_pos;
                skip_space();
                if (peek() == '}') {
                    ++m_pos;
                    complete = true;
                } else {
                    open.push_back('}');
                    m_max_depth = std::max(m_max_depth, open.size());
                    // Consumes the first key and its colon, so the next pass of the loop reads
                    // that member's value.
                    if (!member_key()) return false;
                }
                break;
            case '[':
                ++m_pos;
                skip_space();
                if (peek() == ']') {
                    ++m_pos;
                    complete = true;
                } else {
                    open.push_back(']');
                    m_max_depth = std::max(m_max_depth, open.size());
                }
                break;
            case '"':
                if (!string(nullptr)) return false;
                complete = true;
                break;
            case 't':
                if (!literal("true")) return false;
                complete = true;
                break;
            case 'f':
                if (!literal("false")) return false;
                complete = true;
                break;
            case 'n':
                if (!literal("null")) return false;
                complete = true;
                break;
            default:
                if (!number()) return false;
                complete = true;
                break;
            }
            // A container was just opened, so its first element is read next and nothing can close
            // yet.
            if (!complete) continue;
            // After a complete value: close containers or move to the next element.
            for (;;) {
                // An empty stack means the outer value is finished. m_pos stays just past it, and
                // any trailing space is left for the caller.
                if (open.empty()) return true;
                skip_space();
                char c = peek();
                if (c == open.back()) {
                    ++m_pos;
                    open.pop_back();
                    continue;
                }
                // A trailing comma also fails: in "[1,]" the ']' reaches number() and is rejected,
                // and in {"a":1,} the '}' fails member_key.
                if (c != ',') return false;
                ++m_pos;
                if (open.back() == '}' && !member_key()) return false;
                break;
            }
        }
    }

    // A string at the current '"'; decodes it into `decoded` when given.
    bool string(std::string* decoded) {
        // start is the first byte of the body. escaped records whether decode is needed; a body
        // without escapes is copied as it stands.
        const std::size_t start = ++m_pos;
        bool escaped = false;
        const std::size_t size = m_text.size();
        for (;;) {
            while (m_pos < size && plain_string_bytes[static_cast<unsigned char>(m_text[m_pos])]) ++m_pos;
            if (m_pos >= size) return false;
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            // An escaped quote never reaches this point, because escape() has already stepped over
            // it.
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else if (!utf8_sequence()) {
                return false;
            }
        }
        const std::string_view raw = m_text.substr(start, m_pos - start);
        ++m_pos;
        if (decoded != nullptr) *decoded = escaped ? decode(raw) : std::string(raw);
        return true;
    }

private:
    // Reads a key without decoding it, and its colon, as value() needs when it only skips an
    // object.
    bool member_key() {
        skip_space();
        if (peek() != '"' || !string(nullptr)) return false;
        skip_space();
        if (peek() != ':') return false;
        ++m_pos;
        return true;
    }

    // substr stops at the end of the text, so a truncated "tru" just compares unequal.
    bool literal(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) return false;
        m_pos += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
        return m_pos > start;
    }

    // JSON number grammar: an optional minus, then a single 0 or digits that start 1 to 9, then an
    // optional fraction and an optional exponent. "01" stops after the 0, and the caller then
    // fails on the stray '1'. "+1" and ".5" fail here.
    bool number() {
        if (peek() == '-') ++m_pos;
        if (peek() == '0') {
            ++m_pos;
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return false;
        }
        if (peek() == '.') {
            ++m_pos;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-') ++m_pos;
            if (!digits()) return false;
        }
        return true;
    }

    // Four hex digits, most significant first, so "00e9" gives 0xE9. m_pos moves only on success.
    std::optional<std::uint32_t> hex4() {
        if (m_pos + 4 > m_text.size()) return std::nullopt;
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(m_text[m_pos + i]);
            if (digit < 0) return std::nullopt;
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        m_pos += 4;
        return code;
    }

    bool escape() {
        ++m_pos;
        switch (peek()) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++m_pos;
            return true;
        case 'u': {
            ++m_pos;
            auto code = hex4();
            if (!code) return false;
            if (*code >= 0xDC00 && *code <= 0xDFFF) return false;
            if (*code >= 0xD800 && *code <= 0xDBFF) {
                if (m_text.substr(m_pos, 2) != "\\u") return false;
                m_pos += 2;
                auto low = hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            }
            return true;
        }
        default: return false;
        }
    }

    // One multi-byte UTF-8 sequence as RFC 3629 allows it (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    bool utf8_sequence() {
        // Returns 0 past the end. 0 lies outside every continuation range, so a truncated sequence
        // fails.
        auto byte = [&](std::size_t offset) -> unsigned {
            return m_pos + offset < m_text.size() ? static_cast<unsigned char>(m_text[m_pos + offset]) : 0u;
        };
        auto in = [](unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; };
        const unsigned lead = byte(0);
        std::size_t length = 0;
        // The ranges exclude the overlong leads C0 and C1, require a second byte from A0 after E0
        // and from 90 after F0 (no overlong forms), a second byte up to 9F after ED (no
        // surrogates) and up to 8F after F4 (nothing past U+10FFFF). Leads 80 to BF and F5 up take
        // no branch and fail.
        if (in(lead, 0xC2, 0xDF)) {
            length = in(byte(1), 0x80, 0xBF) ? 2 : 0;
        } else if (lead == 0xE0) {
            length = in(byte(1), 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
            length = in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xED) {
            length = in(byte(1), 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xF0) {
            length = in(byte(1), 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        } else if (in(lead, 0xF1, 0xF3)) {
            length = in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        } else if (lead == 0xF4) {
            length = in(byte(1), 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
        }
        // On failure the length is 0, so m_pos stays on the bad byte.
        m_pos += length;
        return length > 0;
    }

    // Decodes an already checked string body.
    static std::string decode(std::string_view raw) {
        // decode does no bounds or digit checks. It relies on string() having accepted the body,
        // so every backslash has a valid escape and every pair is complete.
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                out += raw[i];
                continue;
            }
            const char kind = raw[++i];
            switch (kind) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto read4 = [&](std::size_t at) {
                    std::uint32_t code = 0;
                    for (std::size_t k = 0; k < 4; ++k) code = code * 16 + static_cast<std::uint32_t>(hex_value(raw[at + k]));
                    return code;
                };
                std::uint32_t code = read4(i + 1);
                i += 4;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = read4(i + 3);
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                append_utf8(out, code);
                break;
            }
            // Covers the escapes that stand for themselves: quote, backslash and slash.
            default: out += kind; break;
            }
        }
        return out;
    }

    std::string_view m_text;
    std::size_t m_pos;
    std::size_t m_max_depth = 0;
};

// The UTF-8 byte order mark. scan_json_document skips it, and text_edit refuses to splice a file
// that has one.
bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Empty text counts as blank as well, because find_first_not_of then returns npos.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == npos;
}

// The member that counts when a key is repeated: readers keep the last value.
std::optional<std::size_t> last_member(const JsonObjectOutline& object, std::string_view key) {
    // Walks from the back so the last duplicate wins. `i-- > 0` stops at index 0 without wrapping
    // the unsigned index. An empty object gives nullopt.
    for (std::size_t i = object.members.size(); i-- > 0;) {
        if (object.members[i].key == key) return i;
    }
    return std::nullopt;
}

// The spaces and tabs between the start of pos's line and pos, when nothing else
// stands there.
std::optional<std::string> line_indentation(std::string_view text, std::size_t pos) {
    // Stops at either '\n' or '\r'. Any other byte before pos on its line gives nullopt. For
    // example, a key that follows '{' on the same line does, and text_edit then gives up on a
    // compact file.
    std::size_t begin = pos;
    while (begin > 0 && text[begin - 1] != '\n' && text[begin - 1] != '\r') --begin;
    for (std::size_t i = begin; i < pos; ++i) {
        if (text[i] != ' ' && text[i] != '\t') return std::nullopt;
    }
    return std::string(text.substr(begin, pos - begin));
}

// Quoting through the library keeps escaping the same as in the values that pretty_json writes.
std::string json_quoted(std::string_view key) { return dump_json(Json(std::string(key))); }

std::string json_error(std::string_view message) {
    // The library prefixes its messages with an internal id the person has no use for.
    if (message.starts_with("[json.exception.")) {
        // Drops everything up to and including the first "] ". A message without one is kept
        // whole.
        auto close = message.find("] ");
        if (close != npos) message.remove_prefix(close + 2);
    }
    return "Couldn't read it as JSON (" + std::string(message) + "); it may contain comments";
}

// indent is one buffer shared by every level. It grows by unit on the way down and is cut back to
// `outer` before the closing bracket. For example, {"a":[1]} with unit "  " becomes {, "a": [ at
// two spaces, 1 at four, ] at two, }, each on its own line. Member order is the library's
// iteration order.
void write_pretty(std::string& out, const Json& value, std::string_view unit, std::string_view line_break,
                  std::string& indent) {
    const bool object = value.is_object();
    if ((object || value.is_array()) && !value.empty()) {
        out += object ? '{' : '[';
        const std::size_t outer = indent.size();
        indent += unit;
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += line_break;
            out += indent;
            if (object) {
                out += json_quoted(it.key());
                out += ": ";
            }
            write_pretty(out, *it, unit, line_break, indent);
        }
        indent.resize(outer);
        out += line_break;
        out += indent;
        out += object ? '}' : ']';
        return;
    }
    out += dump_json(value);
}

bool is_integer(const Json& value) { return value.is_number_integer(); }

} // namespace

// A root object is outlined through object(). Any other root is only validated with value() and
// marked with open = npos.
std::optional<JsonObjectOutline> scan_json_document(std::string_view text, std::size_t* depth) {
    Scanner scanner(text, starts_with_bom(text) ? 3 : 0);
    scanner.skip_space();
    JsonObjectOutline root;
    if (scanner.peek() == '{') {
        auto object = scanner.object();
        if (!object) return std::nullopt;
        root = std::move(*object);
    } else {
        if (!scanner.value()) return std::nullopt;
        root.open = npos;
    }
    scanner.skip_space();
    // Anything after the root value other than JSON space fails, for example "{} {}".
    if (!scanner.at_end()) return std::nullopt;
    // The +1 covers the root object's own level, which object() opens without going through
    // value().
    if (depth != nullptr) *depth = scanner.max_depth() + 1;
    return root;
}

bool same_json(const Json& a, const Json& b) {
    // Integers are separated from other numbers first, so 1 and 1.0 never compare equal.
    if (is_integer(a) != is_integer(b)) return false;
    if (is_integer(a)) {
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        // One of them is negative when the kinds differ only in sign.
        const Json& signed_one = a.is_number_unsigned() ? b : a;
        const Json& unsigned_one = a.is_number_unsigned() ? a : b;
        // A negative signed value never equals an unsigned one. Without the `value >= 0` test, -1
        // cast to uint64 would equal 18446744073709551615.
        auto value = signed_one.get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
    }
    // Floats, strings, booleans and null of different types are unequal. The same types fall
    // through to the library's equality at the end.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Most often the members stand in the same order; look them up only otherwise.
        auto bi = b.begin();
        for (auto ai = a.begin(); ai != a.end(); ++ai, ++bi) {
            if (ai.key() == bi.key()) {
                if (!same_json(*ai, *bi)) return false;
                continue;
            }
            // Object keys in a Json are unique and the sizes match. So finding every key of `a` in
            // `b` with an equal value means both hold the same members.
            auto found = b.find(ai.key());
            if (found == b.end() || !same_json(*ai, *found)) return false;
        }
        return true;
    }
    return a == b;
}

std::string pretty_json(const Json& value, std::string_view unit, std::string_view line_break,
                        std::string_view indent) {
    std::string out;
    // A mutable copy, because write_pretty grows and shrinks it while it writes.
    std::string current(indent);
    write_pretty(out, value, unit, line_break, current);
    return out;
}

// Checks each line in turn and returns the run of spaces or tabs before the first line that has
// content after it. Lines that are blank or only whitespace are skipped. For example, "{\n
// \"a\": 1\n}" gives four spaces.
std::string indent_unit(std::string_view text) {
    std::size_t line = 0;
    while (line < text.size()) {
        std::size_t run = line;
        while (run < text.size() && (text[run] == ' ' || text[run] == '\t')) ++run;
        if (run > line && run < text.size() && text[run] != '\n' && text[run] != '\r') {
            return std::string(text.substr(line, run - line));
        }
        auto next = text.find('\n', run);
        if (next == npos) break;
        line = next + 1;
    }
    return "  ";
}

std::string_view line_break_style(std::string_view text) {
    // Only the first line break is checked. Text with no '\n' at all gets "\n".
    auto first = text.find('\n');
    if (first != npos && first > 0 && text[first - 1] == '\r') return "\r\n";
    return "\n";
}

// A value that is not an object gives an entry with is_table false. A missing or mistyped command
// or args keeps Entry's defaults, and args that are not strings are dropped. has_url only checks
// that the key is present.
Entry entry_from_json(const Json& value) {
    Entry entry;
    if (!value.is_object()) {
        entry.is_table = false;
        return entry;
    }
    if (auto command = value.find("command"); command != value.end() && command->is_string()) {
        entry.command = command->get<std::string>();
    }
    if (auto args = value.find("args"); args != value.end() && args->is_array()) {
        for (const auto& arg : *args) {
            if (arg.is_string()) entry.args.push_back(arg.get<std::string>());
        }
    }
    entry.has_url = value.contains("url");
    return entry;
}

Result<JsonConfig> JsonConfig::read(std::string_view text, std::string root_key) {
    JsonConfig config;
    // m_text is set before any offsets are taken. Every outline indexes the text through this
    // view.
    config.m_text = text;
    config.m_root_key = std::move(root_key);
    const std::string_view view = config.m_text;
    if (is_blank(view)) {
        // A blank file carries no other state. target_servers starts it from an empty object, and
        // only pretty_document writes it.
        config.m_blank = true;
        return config;
    }
    auto root = scan_json_document(view, &config.m_depth);
    if (!root) {
        auto parsed = parse_json(view);
        // The library parse only supplies a readable message. If it accepts what the scanner
        // rejected, the generic "syntax error" is shown instead.
        return fail(json_error(parsed ? std::string_view("syntax error") : std::string_view(parsed.error())));
    }
    config.m_bom = starts_with_bom(view);
    config.m_root = std::move(*root);
    config.m_root_is_object = config.m_root.open != npos;
    if (!config.m_root_is_object) return config;

    config.m_servers_member = last_member(config.m_root, config.m_root_key);
    if (!config.m_servers_member) return config;
    const JsonMember& servers = config.m_root.members[*config.m_servers_member];
    // value_start is the first byte of the value, so '{' is the only way it can be an object.
    // Other types leave m_servers_is_object false, and target_servers then refuses every edit.
    if (view[servers.value_start] != '{') return config;
    // Already checked as part of the document, so this cannot fail.
    Scanner scanner(view, servers.value_start);
    config.m_servers = *scanner.object();
    config.m_servers_is_object = true;

    // The last member named entry_name, matching what a reader of the file would take.
    config.m_entry_member = last_member(config.m_servers, entry_name);
    if (!config.m_entry_member) return config;
    const JsonMember& entry = config.m_servers.members[*config.m_entry_member];
    // Only the entry's own bytes are parsed, so a large server list is never built as a Json just
    // to read one entry.
    auto value = parse_json(view.substr(entry.value_start, entry.value_end - entry.value_start));
    if (!value) return fail(json_error(value.error()));
    config.m_entry = entry_from_json(*value);
    return config;
}

Result<Json> JsonConfig::target_servers(Change change, const Json& entry_value) const {
    // A blank file may be edited, but any other valid document whose root is not an object may
    // not.
    if (!m_blank && !m_root_is_object) return fail("The file isn't a JSON object; it was left as is.");
    Json servers = Json::object();
    if (m_servers_member) {
        if (!m_servers_is_object) {
            return fail("\u201c" + m_root_key + "\u201d isn't an object; the file was left as is.");
        }
        const JsonMember& member = m_root.members[*m_servers_member];
        auto parsed = parse_json(m_text.substr(member.value_start, member.value_end - member.value_start));
        if (!parsed) return fail(json_error(parsed.error()));
        servers = std::move(*parsed);
    }
    if (change == Change::connect) {
        // Connect adds the entry or replaces it; disconnect removes it, and does nothing if it is
        // absent.
        servers[std::string(entry_name)] = entry_value;
    } else {
        servers.erase(std::string(entry_name));
    }
    return servers;
}

Result<std::string> JsonConfig::edited(Change change, const Json& entry_value) const {
    // Comparing and writing documents recurses; no configuration nests this deep, and
    // a file that does must not bring the program down.
    if (m_depth > max_edit_depth) return fail("The file nests too deeply to be changed safely; it was left as is.");
    auto servers = TRY(target_servers(change, entry_value));
    if (auto edited = text_edit(change, entry_value)) {
        // An empty server list leaves the root with the disconnect.
        std::optional<Json> wanted;
        if (!servers.empty() || change == Change::connect) wanted = servers;
        // A splice that fails the read-back check falls through to the full rewrite, so the result
        // is the same document either way.
        if (reads_as_target(*edited, wanted)) return std::move(*edited);
    }
    return pretty_document(change, entry_value);
}

std::optional<std::string> JsonConfig::text_edit(Change change, const Json& entry_value) const {
    // Splices need a root object, text to splice into and no byte order mark.
    if (m_blank || m_bom || !m_root_is_object) return std::nullopt;
    const std::string_view text = m_text;
    const std::string unit = indent_unit(text);
    const std::string_view line_break = line_break_style(text);
    // Replaces the bytes in [from, to). For example, splice(5, 9, "x") on "0123456789" gives
    // "01234x9".
    auto splice = [&](std::size_t from, std::size_t to, std::string_view insert) {
        std::string out;
        out.reserve(text.size() + insert.size());
        out.append(text.substr(0, from));
        out.append(insert);
        out.append(text.substr(to));
        return out;
    };
    auto value_text = [&](const std::string& indent) { return pretty_json(entry_value, unit, line_break, indent); };
    // For index > 0 it removes from the end of the previous value to the end of this one, that is
    // the comma, key and value. For index 0 it removes from the first key to the second key.
    // Callers call it only when at least two members exist.
    auto without_member = [&](const JsonObjectOutline& object, std::size_t index) {
        const auto& members = object.members;
        if (index > 0) return splice(members[index - 1].value_end, members[index].value_end, "");
        return splice(members[0].key_start, members[1].key_start, "");
    };
    const std::string name = json_quoted(entry_name);

    if (change == Change::disconnect) {
        if (!m_entry_member) return std::nullopt;
        // If other servers remain, only the entry goes. If it was the only server, the whole
        // server-list member goes, unless that is the root's only member; then the full rewrite
        // handles it.
        if (m_servers.members.size() > 1) return without_member(m_servers, *m_entry_member);
        if (m_root.members.size() > 1) return without_member(m_root, *m_servers_member);
        return std::nullopt;
    }

    if (m_servers_member) {
        // "{}", with or without space inside, is replaced by a multi-line object. Its member is
        // indented one unit deeper than the server-list key's line. For example, "servers" at two
        // spaces puts the entry at four and the closing brace at two.
        if (m_servers.members.empty()) {
            auto outer = line_indentation(text, m_root.members[*m_servers_member].key_start);
            if (!outer) return std::nullopt;
            const std::string inner = *outer + unit;
            std::string insert = "{";
            insert.append(line_break).append(inner).append(name).append(": ").append(value_text(inner));
            insert.append(line_break).append(*outer).append("}");
            return splice(m_servers.open, m_servers.close + 1, insert);
        }
        // New or replaced values copy the first member's indentation. A replacement swaps only the
        // value's bytes and keeps the key and whatever follows.
        auto indent = line_indentation(text, m_servers.members.front().key_start);
        if (!indent) return std::nullopt;
        if (m_entry_member) {
            const JsonMember& entry = m_servers.members[*m_entry_member];
            return splice(entry.value_start, entry.value_end, value_text(*indent));
        }
        // Appended right after the last value, so any trailing space and the closing brace stay
        // untouched.
        std::string insert = ",";
        insert.append(line_break).append(*indent).append(name).append(": ").append(value_text(*indent));
        const std::size_t end = m_servers.members.back().value_end;
        return splice(end, end, insert);
    }

    // An empty root has no line to copy indentation from.
    if (m_root.members.empty()) return std::nullopt;
    auto outer = line_indentation(text, m_root.members.front().key_start);
    if (!outer) return std::nullopt;
    const std::string inner = *outer + unit;
    std::string insert = ",";
    insert.append(line_break).append(*outer).append(json_quoted(m_root_key)).append(": {");
    insert.append(line_break).append(inner).append(name).append(": ").append(value_text(inner));
    insert.append(line_break).append(*outer).append("}");
    const std::size_t end = m_root.members.back().value_end;
    return splice(end, end, insert);
}

// Reads the edited text back and compares it with the wanted document. Every root
// member other than the server list was copied byte for byte, so comparing its text
// is comparing its value; the server list itself is parsed and compared as values.
bool JsonConfig::reads_as_target(std::string_view edited, const std::optional<Json>& servers) const {
    // Rescanning also proves that the spliced text is still valid JSON.
    auto root = scan_json_document(edited);
    if (!root || root->open == npos) return false;
    const std::string_view text = m_text;
    // Later duplicates overwrite earlier ones, so each map holds the member that counts, as
    // last_member picks it. The string_view keys point into the outlines, which outlive the maps.
    auto effective = [](const JsonObjectOutline& object) {
        std::unordered_map<std::string_view, const JsonMember*> members;
        members.reserve(object.members.size());
        for (const auto& member : object.members) members[member.key] = &member;
        return members;
    };
    auto before = effective(m_root);
    auto after = effective(*root);
    before.erase(m_root_key);
    auto edited_servers = after.find(m_root_key);
    // The server list must be present exactly when one is wanted; on a disconnect that empties it,
    // it must be gone.
    if (servers.has_value() != (edited_servers != after.end())) return false;
    if (servers) {
        const JsonMember& member = *edited_servers->second;
        auto parsed = parse_json(edited.substr(member.value_start, member.value_end - member.value_start));
        if (!parsed || !same_json(*parsed, *servers)) return false;
        after.erase(edited_servers);
    }
    // After the server list is removed from both maps, the same keys must remain with identical
    // bytes.
    if (before.size() != after.size()) return false;
    for (const auto& [key, member] : before) {
        auto other = after.find(key);
        if (other == after.end()) return false;
        auto old_value = text.substr(member->value_start, member->value_end - member->value_start);
        auto new_value = edited.substr(other->second->value_start, other->second->value_end - other->second->value_start);
        if (old_value != new_value) return false;
    }
    return true;
}

Result<std::string> JsonConfig::pretty_document(Change change, const Json& entry_value) const {
    Json root = Json::object();
    // edited has already passed target_servers, so the root and any server list here are objects.
    if (!m_blank) {
        auto parsed = parse_json(m_text);
        if (!parsed) return fail(json_error(parsed.error()));
        root = std::move(*parsed);
    }
    auto servers = root.find(m_root_key);
    if (change == Change::connect) {
        if (servers == root.end()) root[m_root_key] = Json::object();
        root[m_root_key][std::string(entry_name)] = entry_value;
    } else if (servers != root.end()) {
        servers->erase(std::string(entry_name));
        // An emptied server list is removed, as text_edit does by removing the root member.
        if (servers->empty()) root.erase(m_root_key);
    }
    const std::string_view line_break = line_break_style(m_text);
    std::string out = pretty_json(root, indent_unit(m_text), line_break);
    // Keeps a final line break if the original had one; a blank file always gets one.
    if (m_blank || m_text.ends_with('\n')) out += line_break;
    return out;
}

} // namespace tq::aitools
