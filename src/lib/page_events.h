#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "lib/commands.h"

namespace tq::lib {

// The host's heartbeat to the page, emitted in window mode every 15 seconds.
inline constexpr std::string_view tick_event = "quorvan://tick";

// The host's events on their way to the page. The page asks for them with a command that
// stays unanswered until there is something to say (`next_events`), and gets every event
// since its last question as one list of [name, payload] pairs, in the order they came.
// Running a script in the page for each event instead would make WebKit set up a
// JavaScript engine in this process to read back the script's value: about 5 MiB of
// code and heap in the host, for an answer nobody reads.
//
// Events count from the page's first question after it loaded: what comes before has no
// listener, as it never had. A page asks again as soon as it has dispatched an answer,
// so only a page that stopped asking (hung) lets events pile up: it holds at most
// `max_held`, the newest, and the first one dropped is logged.
class PageEvents {
public:
    static constexpr std::size_t max_held = 10000;

    // The page's question. A question still open (from a page that asked twice) is
    // answered with an empty list first.
    void wait(Reply reply);
    // Safe from any thread; answers the open question, if any.
    void push(std::string_view event, const Json& payload);
    // A new page is loading: events held for the old one are dropped, its open question
    // is answered empty, and nothing is held until the new page asks.
    void reset();

    [[nodiscard]] std::size_t held() const;

private:
    mutable std::mutex m_mutex;
    std::deque<Json> m_held;
    std::optional<Reply> m_open;
    bool m_listening = false;
    bool m_dropping = false;
};

// Adds `next_events`, the page's question for its events, answered from `events`.
void add_next_events_command(Commands& commands, PageEvents& events);

} // namespace tq::lib
