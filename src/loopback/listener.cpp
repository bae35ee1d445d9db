#include "loopback/listener.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <thread>

#include "core/try.h"
#include "core/utf8.h"
#include "loopback/socket.h"

namespace tq::loopback {
namespace {

// One bound redirect URI: the listening socket, its port, the normalized URI text handed back, and
// the path a request must match.
struct Bound {
    TcpListener socket;
    std::uint16_t port;
    std::string redirect_uri;
    std::string expected_path;
};

// Tries the URIs in order; the first one that binds wins, else the last failure counts.
Result<Bound> bind_first(const std::vector<std::string>& redirect_uris) {
    // This text is the error only when the list is empty.
    std::string last_error = "no redirect URI configured";
    for (const auto& text : redirect_uris) {
        auto parsed = boost::urls::parse_absolute_uri(text);
        if (!parsed) {
            last_error = parsed.error().message();
            continue;
        }
        boost::urls::url url(*parsed);
        if (!url.has_port() || url.port().empty()) {
            last_error = "loopback redirect URIs need an explicit port";
            continue;
        }
        unsigned long number = 0;
        // Digits are accumulated with a ceiling of 65536, so a long port such as "99999999999"
        // cannot wrap around and is rejected below as invalid.
        for (char digit : url.port()) number = std::min(number * 10 + static_cast<unsigned long>(digit - '0'), 65536ul);
        // Port 0 would bind wherever the system likes, while the URI handed back names
        // a port nobody listens on.
        if (number == 0) {
            last_error = "loopback redirect URIs need an explicit port";
            continue;
        }
        if (number > 65535) {
            last_error = "invalid port number";
            continue;
        }
        auto port = static_cast<std::uint16_t>(number);
        // The host the URI names is not looked at: the listener is on 127.0.0.1 only.
        auto socket = TcpListener::bind_loopback(port, listen_backlog);
        if (!socket) {
            last_error = fmt::format("port {} is in use ({})", port, socket.error());
            continue;
        }
        url.normalize();
        if (url.has_authority() && url.encoded_path().empty()) url.set_path_absolute(true);
        std::string path(url.encoded_path());
        return Bound{std::move(*socket), port, std::string(url.buffer()), std::move(path)};
    }
    return fail(last_error);
}

void serve(TcpListener socket, std::string redirect_uri, std::string expected_path,
           std::chrono::steady_clock::time_point deadline, ListenerTiming timing, std::shared_ptr<ResultSlot> slot) {
    Result<std::string> outcome = fail("sign-in timed out");
    while (true) {
        // This check runs on every pass, including after stray requests, so a stream of other
        // connections cannot keep the listener open past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome = fail("sign-in timed out");
            break;
        }
        auto accepted = socket.accept();
        // An accept failure, as opposed to nothing pending, ends the sign-in with that error.
        if (!accepted) {
            outcome = fail(accepted.error());
            break;
        }
        // The listener does not block, so the thread sleeps accept_poll between checks, and the
        // deadline is noticed within about one interval.
        if (!*accepted) {
            std::this_thread::sleep_for(timing.accept_poll);
            continue;
        }
        TcpConnection connection = std::move(**accepted);
        // One limit for the whole request line, and never past the sign-in's deadline:
        // a client sending a byte now and then must not keep the sign-in open.
        auto line = connection.read_line(request_line_limit,
                                         std::min(std::chrono::steady_clock::now() + timing.receive, deadline));
        // A failed, late, oversized or non-UTF-8 request line gets a 404, and the listener goes on
        // waiting.
        if (!line || !utf8::valid(*line)) {
            (void)connection.write_all(not_found_response);
            continue;
        }
        std::string_view request(*line);
        bool is_get = request.starts_with("GET ");
        // The target is the second word of the request line.
        std::string_view target;
        if (auto start = request.find(' '); start != std::string_view::npos) {
            target = request.substr(start + 1);
            target = target.substr(0, target.find_first_of(" \r\n"));
        }
        std::string_view path = target;
        std::optional<std::string> query;
        // For example, "GET /cb?code=x HTTP/1.1" gives target "/cb?code=x", path "/cb" and query
        // "code=x".
        if (auto mark = target.find('?'); mark != std::string_view::npos) {
            path = target.substr(0, mark);
            query = std::string(target.substr(mark + 1));
        }
        // Only a GET to exactly the expected path ends the wait; a missing or empty query still
        // counts.
        if (is_get && path == expected_path) {
            (void)connection.write_all(success_response());
            outcome = redirect_url(redirect_uri, query);
            break;
        }
        // Favicon requests and probes get a 404 and the sign-in goes on.
        (void)connection.write_all(not_found_response);
    }
    // The port is free again before anyone hears the outcome.
    { TcpListener closed = std::move(socket); }
    // No lock of this thread is held here. The slot either calls a waiting reply now or keeps the
    // outcome for a later wait.
    slot->deliver(std::move(outcome));
}

} // namespace

std::string success_response() {
    // Content-Length is the page's byte size, so the body ends exactly where the header says.
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
                       "close\r\nCache-Control: no-store\r\n\r\n{}",
                       signed_in_page.size(), signed_in_page);
}

std::string redirect_url(const std::string& redirect_uri, const std::optional<std::string>& query) {
    std::string base = redirect_uri;
    std::string fragment;
    if (auto hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    if (auto mark = base.find('?'); mark != std::string::npos) base.resize(mark);
    if (query) base += "?" + *query;
    return base + fragment;
}

// Whichever of deliver and answer_when_delivered runs second sends the answer, and the reply is
// only ever called after the mutex is released.
void ResultSlot::deliver(Result<std::string> outcome) {
    std::optional<lib::Reply> waiter;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiter) {
            waiter = std::move(m_waiter);
            m_waiter.reset();
        } else {
            // No one waits yet, so the outcome is held for answer_when_delivered.
            m_outcome = std::move(outcome);
            return;
        }
    }
    (*waiter)(outcome ? Result<Json>(Json(*outcome)) : Result<Json>(fail(outcome.error())));
}

void ResultSlot::answer_when_delivered(lib::Reply reply) {
    std::optional<Result<std::string>> outcome;
    {
        std::lock_guard lock(m_mutex);
        // The outcome is not there yet, so the reply is held and deliver will call it.
        if (!m_outcome) {
            m_waiter = std::move(reply);
            return;
        }
        outcome = std::move(m_outcome);
        m_outcome.reset();
    }
    reply(*outcome ? Result<Json>(Json(**outcome)) : Result<Json>(fail(outcome->error())));
}

Result<Json> SignInListeners::listen(const std::vector<std::string>& redirect_uris, std::uint64_t timeout_secs) {
    auto bound = TRY(bind_first(redirect_uris));

    // A timeout beyond any real sign-in is capped so that the deadline cannot overflow.
    constexpr std::uint64_t longest = 100ull * 365 * 24 * 3600;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(timeout_secs, longest));
    auto slot = std::make_shared<ResultSlot>();
    // The id is the port in decimal. Storing under an id already in the table replaces the older
    // slot.
    std::string id = std::to_string(bound.port);
    Json answer = Json::object();
    answer["id"] = id;
    answer["redirect_uri"] = bound.redirect_uri;

    // The thread owns the socket and shares the slot, so it runs on after this call returns, even
    // once the slot has left the table.
    std::thread(serve, std::move(bound.socket), std::move(bound.redirect_uri), std::move(bound.expected_path),
                deadline, m_timing, slot)
        .detach();
    {
        // An outcome delivered before the slot is stored is simply held in the slot until someone
        // waits.
        std::lock_guard lock(m_mutex);
        m_slots[id] = std::move(slot);
    }
    return answer;
}

void SignInListeners::wait(const std::string& id, lib::Reply reply) {
    std::shared_ptr<ResultSlot> slot;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_slots.find(id);
        if (it == m_slots.end()) {
            reply(fail("unknown or finished sign-in"));
            return;
        }
        // Removing the entry means a second wait for the same id fails as unknown; only the first
        // waiter gets the outcome.
        slot = std::move(it->second);
        m_slots.erase(it);
    }
    slot->answer_when_delivered(std::move(reply));
}

} // namespace tq::loopback
