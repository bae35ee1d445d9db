#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::acp {

// Cuts a byte stream, fed in chunks, into lines at line feeds; each line loses its
// line feed and one trailing carriage return. A line longer than `max_line_bytes`
// keeps only its first bytes, so a stream without line feeds cannot grow memory.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes = std::string::npos) : m_max(max_line_bytes) {}

    template <typename OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        while (!chunk.empty()) {
            std::size_t end = chunk.find('\n');
            std::string_view piece = chunk.substr(0, end);
            if (m_partial.empty() && end != std::string_view::npos) {
                // The common case needs no copy: the whole line is in this chunk.
                on_line(trimmed(piece.substr(0, std::min(piece.size(), m_max))));
            } else {
                append(piece);
                if (end != std::string_view::npos) {
                    on_line(trimmed(m_partial));
                    m_partial.clear();
                }
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
        }
    }

    // The last line when the stream ended without a line feed.
    template <typename OnLine>
    void finish(OnLine&& on_line) {
        if (!m_partial.empty()) on_line(trimmed(m_partial));
        m_partial.clear();
    }

private:
    static std::string_view trimmed(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
    void append(std::string_view piece) {
        if (m_partial.size() >= m_max) return;
        m_partial.append(piece.substr(0, m_max - m_partial.size()));
    }

    std::size_t m_max;
    std::string m_partial;
};

} // namespace tq::acp
