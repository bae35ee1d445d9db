/*
 * Byte-level text helpers: UTF-8 repair and cutting, ASCII trimming and case folding, line
 * splitting, and hex conversion. lossy_utf8 validates through utf8::sequence_length, while
 * first_chars assumes its input is already valid.
 */
#include "core/text.h"

#include "core/utf8.h"

#include <algorithm>

namespace tq::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        // A zero length marks an invalid sequence. Exactly one byte is replaced, and scanning
        // resumes at the next byte.
        if (auto length = utf8::sequence_length(bytes)) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            text.append(replacement);
            bytes.remove_prefix(1);
        }
    }
    return text;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
        // Steps over the lead byte, then over continuation bytes (10xxxxxx); for example "é" (C3
        // A9) counts as one character of two bytes.
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // For "a\n" the loop stops once the text is empty, so no final empty line appears, while
        // "a\n\nb" still yields an empty middle line.
        auto feed = text.find('\n');
        auto line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High nibble first: byte 0x3F gives '3' then 'f'.
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
    // An odd count cannot pair into bytes; an empty text yields an empty vector.
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = nibble(text[2 * i]);
        int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example "A7" gives 10 << 4 | 7 = 0xA7.
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Lengths are compared first, so the comparison never reads past the shorter text.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

} // namespace tq::text
