#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "lib/events.h"
#include "lib/shell.h"

namespace tq::test {

struct RecordedEvent {
    std::string name;
    Json payload;
};

// An event sink that keeps what was emitted, for tests to look at or wait for.
class RecordingEvents final : public lib::Events {
public:
    void emit(std::string_view event, const Json& payload) override;

    [[nodiscard]] std::vector<RecordedEvent> events() const;
    [[nodiscard]] std::vector<RecordedEvent> named(std::string_view name) const;
    // Waits until `count` events of that name arrived; false on timeout.
    bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout);
    void clear();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

// A shell without windows that records what was asked of it.
class FakeShell final : public lib::Shell {
public:
    void show_main_window() override;
    void hide_main_window() override;
    void request_exit(int code) override;

    int shows = 0;
    int hides = 0;
    std::vector<int> exits;
    bool visible = true;
};

} // namespace tq::test
