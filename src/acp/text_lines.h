#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::acp {

// What becomes of a line longer than the splitter's maximum.
enum class Overlong {
    Cut,  // its first bytes are handed on
    Drop, // it is skipped whole (a cut message would be a different message)
};

// Cuts a byte stream, fed in chunks, into lines at line feeds; each line loses its
// line feed and one trailing carriage return. Never more than `max_line_bytes` of a
// line is kept, so a stream without line feeds cannot grow memory.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line_bytes, Overlong overlong = Overlong::Cut)
        : m_max(max_line_bytes), m_overlong(overlong) {}

    template <typename OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        while (!chunk.empty()) {
            std::size_t end = chunk.find('\n');
            std::string_view piece = chunk.substr(0, end);
            if (m_partial.empty() && !m_overflowed && end != std::string_view::npos) {
                // The common case needs no copy: the whole line is in this chunk.
                if (piece.size() <= m_max) on_line(trimmed(piece));
                else if (m_overlong == Overlong::Cut) on_line(trimmed(piece.substr(0, m_max)));
            } else {
                append(piece);
                if (end != std::string_view::npos) {
                    if (!m_overflowed || m_overlong == Overlong::Cut) on_line(trimmed(m_partial));
                    m_partial.clear();
                    m_overflowed = false;
                }
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
        }
    }

    // The last line when the stream ended without a line feed.
    template <typename OnLine>
    void finish(OnLine&& on_line) {
        if (!m_partial.empty() && (!m_overflowed || m_overlong == Overlong::Cut)) on_line(trimmed(m_partial));
        m_partial.clear();
        m_overflowed = false;
    }

private:
    static std::string_view trimmed(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
    void append(std::string_view piece) {
        if (m_partial.size() + piece.size() > m_max) m_overflowed = true;
        if (m_overflowed && m_overlong == Overlong::Drop) {
            // Nothing of a dropped line is worth keeping.
            m_partial.clear();
            m_partial.shrink_to_fit();
            return;
        }
        if (m_partial.size() >= m_max) return;
        m_partial.append(piece.substr(0, m_max - m_partial.size()));
    }

    std::size_t m_max;
    Overlong m_overlong;
    bool m_overflowed = false;
    std::string m_partial;
};

} // namespace tq::acp
