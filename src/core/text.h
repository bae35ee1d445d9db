#pragma once

#include <cstddef>
#include <optional>
#include <span>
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

// Bytes as lower-case hexadecimal digits, two for each byte.
[[nodiscard]] std::string to_hex(std::span<const unsigned char> bytes);

// Hexadecimal digits of either case, an even count of them, as bytes; nullopt otherwise.
[[nodiscard]] std::optional<std::vector<unsigned char>> from_hex(std::string_view text);

// ASCII letters lowered and every other byte (UTF-8 sequences included) kept. Unlike
// std::tolower it does not depend on the locale, which protocol names must not.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Whether two texts are equal once their ASCII letters are lowered (header names, schemes).
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace tq::text
