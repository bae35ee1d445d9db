#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::text {

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that whatever a
// program prints can go into JSON and be cut by characters.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The first `count` characters (code points) of valid UTF-8 text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed)
// trimmed at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// Lines split at line feeds with a trailing carriage return removed; a final empty line
// (after the last line feed) is not a line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

} // namespace tq::text
