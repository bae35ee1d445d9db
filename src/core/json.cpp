#include "core/json.h"

#include <string>

namespace tq {
namespace {

// How deep arrays and objects may nest. Copying, comparing and serializing a value
// recurse once per level, so a short line nested a hundred thousand levels deep would
// overflow the stack of whichever thread touches it; no message we read needs more
// than a few levels.
constexpr std::size_t max_json_depth = 256;

// Whether the text nests deeper than the limit, counted outside strings. Malformed
// text is left to the parser; this only has to see brackets the parser would see.
bool nests_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > max_json_depth) return true;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return false;
}

} // namespace

Result<Json> parse_json(std::string_view text) {
    if (nests_too_deep(text)) return fail("nested deeper than " + std::to_string(max_json_depth) + " levels");
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}
std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_kind(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
    }
    return "an invalid value";
}

} // namespace tq
