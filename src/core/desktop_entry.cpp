/*
 * Builds the Exec value of a desktop entry from a program and its arguments, escaping each
 * argument in two layers: the Exec quoting rules first, then the file format's string escaping.
 */
#include "core/desktop_entry.h"

namespace tq::desktop_entry {

std::string quote_argument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool needs_quotes = argument.empty();
    std::string inner;
    for (char c : argument) {
        if (reserved.find(c) != std::string_view::npos) needs_quotes = true;
        // The argument a\b is quoted and becomes "a\\b", and the second layer then gives "a\\\\b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') inner.push_back('\\');
        if (c == '%') inner.push_back('%');
        inner.push_back(c);
    }
    std::string quoted = needs_quotes ? "\"" + inner + "\"" : inner;
    // The file format escapes backslashes once more in every string value.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

std::string exec_line(std::string_view program, std::span<const std::string> arguments, std::string_view field_code) {
    std::string line = quote_argument(program);
    for (const auto& argument : arguments) line += " " + quote_argument(argument);
    if (!field_code.empty()) line += " " + std::string(field_code);
    return line;
}

} // namespace tq::desktop_entry
