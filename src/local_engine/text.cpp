/*
 * Text helpers for child-process output. lossy_utf8 swaps each invalid byte for a replacement
 * sequence. trim, split_lines and first_chars work on views without copying. tidy_line combines
 * them: it picks a structured log line's msg field, or else keeps the trimmed line capped at a
 * character count.
 */
#include "local_engine/text.h"

#include "core/utf8.h"

namespace tq::local_engine {
namespace {

// The text appended in place of each byte that starts no valid sequence.
constexpr std::string_view replacement = "\xEF\xBF\xBD";
constexpr std::size_t tidy_max_chars = 300;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        // A zero length means no valid sequence starts here, so only that one byte is replaced and
        // skipped. For example, 'a', 0xFF, 'b' becomes a, replacement, b.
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
    // Each step takes one lead byte and then every following continuation byte (10xxxxxx), so
    // count is in code points. first_chars("héllo", 2) ends after the two bytes of é, 3 bytes in.
    for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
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
    // The loop stops once the text is empty, so a trailing line feed adds no empty last line, and
    // a CR before each LF is dropped. "a\r\nb\n" gives "a", "b", and empty input gives no lines at
    // all.
    while (!text.empty()) {
        auto feed = text.find('\n');
        auto line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

std::string tidy_line(std::string_view line) {
    auto text = lossy_utf8(trim(line));
    std::string_view view = text;
    constexpr std::string_view marker = "msg=\"";
    if (auto start = view.find(marker); start != std::string_view::npos) {
        // Structured loggers escape quotes inside the message (msg="instance \"x\" not
        // found"): the field ends at the first quote that is not escaped.
        std::string message;
        for (auto at = start + marker.size(); at < view.size(); ++at) {
            if (view[at] == '"') return message;
            if (view[at] == '\\' && at + 1 < view.size() && (view[at + 1] == '"' || view[at + 1] == '\\')) ++at;
            message += view[at];
        }
    }
    // Reached with no msg field, or with one whose closing quote never comes; the trimmed line is
    // then capped at tidy_max_chars characters.
    return std::string(first_chars(view, tidy_max_chars));
}

} // namespace tq::local_engine
