#include "http/kept_answers.h"

namespace tq::http {

void KeptAnswers::start(const std::string& name) {
    std::lock_guard lock(m_mutex);
    ++m_slots[name].under_way;
}

void KeptAnswers::finish(const std::string& name, std::optional<Json> answer) {
    std::vector<Deliver> waiting;
    Json taken;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_slots[name];
        if (slot.under_way > 0) --slot.under_way;
        if (answer) slot.answer = std::move(answer);
        if (slot.under_way > 0) return;
        if (slot.waiting.empty()) {
            if (!slot.answer) m_slots.erase(name);
            return;
        }
        waiting.swap(slot.waiting);
        taken = slot.answer ? std::move(*slot.answer) : Json(nullptr);
        m_slots.erase(name);
    }
    // Every page that waited asked for the same answer; only one page is ever shown, so
    // at most one of them is still there to use it.
    for (auto& deliver : waiting) deliver(taken);
}

void KeptAnswers::take(const std::string& name, Deliver deliver) {
    Json taken;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_slots.find(name);
        if (found == m_slots.end()) {
            taken = Json(nullptr);
        } else if (found->second.under_way > 0) {
            found->second.waiting.push_back(std::move(deliver));
            return;
        } else {
            taken = found->second.answer ? std::move(*found->second.answer) : Json(nullptr);
            m_slots.erase(found);
        }
    }
    deliver(std::move(taken));
}

} // namespace tq::http
