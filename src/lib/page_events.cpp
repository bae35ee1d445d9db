/*
 * Pairs a mutex-guarded, bounded deque of held events with at most one open reply. wait either
 * answers at once with everything held or parks the reply, and push appends an event and, when a
 * reply is parked, hands it every held event. reset stops holding events until the next wait. Each
 * reply runs after the lock is released.
 */
#include "lib/page_events.h"

#include <string>
#include <utility>

#include "core/log.h"

namespace tq::lib {
namespace {

Json take_all(std::deque<Json>& held) {
    Json batch = Json::array();
    for (auto& event : held) batch.push_back(std::move(event));
    held.clear();
    return batch;
}

} // namespace

void PageEvents::wait(Reply reply) {
    std::optional<Reply> superseded;
    std::optional<Json> batch;
    {
        std::lock_guard lock(m_mutex);
        // The first question turns holding on; clearing the drop flag means the next overflow is
        // logged again.
        m_listening = true;
        m_dropping = false;
        // An older open question is answered empty, so at most one reply is ever parked.
        superseded = std::exchange(m_open, std::nullopt);
        if (!m_held.empty()) batch = take_all(m_held);
        else m_open = std::move(reply);
    }
    // Replies run their sinks outside the lock: a sink may call back into this object.
    if (superseded) (*superseded)(Json::array());
    if (batch) reply(std::move(*batch));
}

void PageEvents::push(std::string_view event, const Json& payload) {
    std::optional<Reply> open;
    Json batch;
    {
        std::lock_guard lock(m_mutex);
        // Before the page's first question, events are discarded rather than held.
        if (!m_listening) return;
        m_held.push_back(Json::array({std::string(event), payload}));
        // Overflow drops the oldest event, so the 10001st event pushes out the first; the warning
        // is logged only once until the page asks again.
        if (m_held.size() > max_held) {
            m_held.pop_front();
            if (!std::exchange(m_dropping, true)) {
                log::program()->warn("page events: the page has not asked for {} events; the oldest are dropped", max_held);
            }
        }
        // With no open question the event stays held for the next wait.
        if (!m_open) return;
        open = std::exchange(m_open, std::nullopt);
        batch = take_all(m_held);
    }
    (*open)(std::move(batch));
}

void PageEvents::reset() {
    std::optional<Reply> open;
    {
        std::lock_guard lock(m_mutex);
        // Until the next wait, push discards events for the page that is loading.
        m_listening = false;
        m_held.clear();
        open = std::exchange(m_open, std::nullopt);
    }
    if (open) (*open)(Json::array());
}

std::size_t PageEvents::held() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void add_next_events_command(Commands& commands, PageEvents& events) {
    commands.add_async("next_events", [&events](Call, Reply reply) { events.wait(std::move(reply)); });
}

} // namespace tq::lib
