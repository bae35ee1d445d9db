/*
 * A bounded, mutex-guarded queue of the most recent lines: reader threads push into it, and others
 * read it back as a copy or as joined text.
 */
#include "core/process/run.h"

namespace tq::process {

void LineTail::push(std::string line) {
    std::lock_guard lock(m_mutex);
    // Past capacity the oldest line goes first; with capacity 2, pushing a, b, c leaves b, c.
    m_lines.push_back(std::move(line));
    while (m_lines.size() > m_capacity) m_lines.pop_front();
}

std::vector<std::string> LineTail::lines() const {
    std::lock_guard lock(m_mutex);
    return {m_lines.begin(), m_lines.end()};
}

bool LineTail::empty() const {
    std::lock_guard lock(m_mutex);
    return m_lines.empty();
}

std::string LineTail::joined() const {
    std::lock_guard lock(m_mutex);
    std::string text;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += m_lines[i];
    }
    return text;
}

} // namespace tq::process
