#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tq::http {

// Answers the page asks the host to keep, by a name of the page's choosing. Some answers
// must outlive the page that asked: a token refresh spends the refresh token it sends,
// and when the page is replaced before the answer arrives, the answer holds the only
// token that still works. The next page takes it; a take while a request of that name is
// still under way waits for it, so that the next page never sends the spent token again.
class KeptAnswers {
public:
    using Deliver = std::function<void(Json)>;

    // A request of this name has started.
    void start(const std::string& name);
    // It has ended with `answer` (kept in place of an earlier one) or with nothing to keep.
    void finish(const std::string& name, std::optional<Json> answer);
    // Hands the kept answer (null when there is none) to `deliver` and forgets it: at
    // once, or when the last request of this name under way has ended. `deliver` runs
    // outside the lock, on the caller's thread or the finishing one.
    void take(const std::string& name, Deliver deliver);

private:
    struct Slot {
        int under_way = 0;
        std::optional<Json> answer;
        std::vector<Deliver> waiting;
    };

    std::mutex m_mutex;
    std::map<std::string, Slot> m_slots;
};

} // namespace tq::http
