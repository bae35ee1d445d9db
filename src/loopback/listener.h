#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lib/commands.h"

namespace tq::loopback {

inline constexpr std::chrono::milliseconds accept_poll_interval{50};
inline constexpr std::chrono::milliseconds receive_timeout{5000};
inline constexpr std::size_t request_line_limit = 8192;
inline constexpr int listen_backlog = 128;

// The browser's page after a successful redirect, and the answer to anything else.
inline constexpr std::string_view signed_in_page =
    "<!doctype html><meta charset=utf-8><title>Tessavel</title><body style=\"font:16px "
    "-apple-system,system-ui,Segoe UI,sans-serif;display:grid;place-items:center;height:90vh\"><p>Signed in. You "
    "can close this tab and return to Tessavel Quorvan.</p>";
inline constexpr std::string_view not_found_response =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
[[nodiscard]] std::string success_response();

struct ListenerTiming {
    std::chrono::milliseconds accept_poll = accept_poll_interval;
    std::chrono::milliseconds receive = receive_timeout;
};

// Where one sign-in's outcome arrives: the redirect URL or an error text, delivered once
// by the serving thread and handed to whoever waits for it.
class ResultSlot {
public:
    void deliver(Result<std::string> outcome);
    // Answers now when the outcome is there, else as soon as it is delivered.
    void answer_when_delivered(lib::Reply reply);

private:
    std::mutex m_mutex;
    std::optional<Result<std::string>> m_outcome;
    std::optional<lib::Reply> m_waiter;
};

// The sign-in listeners, by id (the port in decimal). Each listener has its own serving
// thread; the table's lock is held only to add, replace or take an entry.
class SignInListeners {
public:
    explicit SignInListeners(ListenerTiming timing = {}) : m_timing(timing) {}

    // Binds the first redirect URI that can be bound and starts serving it. The answer
    // is the object `id`, `redirect_uri`; the error is the last URI's failure.
    [[nodiscard]] Result<Json> listen(const std::vector<std::string>& redirect_uris, std::uint64_t timeout_secs);

    // Takes the listener out of the table and answers with its outcome once there is one,
    // without holding the calling thread.
    void wait(const std::string& id, lib::Reply reply);

private:
    ListenerTiming m_timing;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ResultSlot>> m_slots;
};

// The redirect URL handed back for a request to the expected path: the redirect URI
// without its own query, then "?" and the request's query when it had one.
[[nodiscard]] std::string redirect_url(const std::string& redirect_uri, const std::optional<std::string>& query);

} // namespace tq::loopback
