#include "support/recording_events.h"

namespace tq::test {

void RecordingEvents::emit(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), payload});
    }
    m_changed.notify_all();
}

std::vector<RecordedEvent> RecordingEvents::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RecordedEvent> RecordingEvents::named(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedEvent> out;
    for (const auto& event : m_events) {
        if (event.name == name) out.push_back(event);
    }
    return out;
}

bool RecordingEvents::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& event : m_events) seen += event.name == name ? 1 : 0;
        return seen >= count;
    });
}

void RecordingEvents::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

void FakeShell::show_main_window() {
    ++shows;
    visible = true;
}

void FakeShell::hide_main_window() {
    ++hides;
    visible = false;
}

void FakeShell::request_exit(int code) { exits.push_back(code); }

} // namespace tq::test
