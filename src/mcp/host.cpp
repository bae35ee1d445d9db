#include "mcp/host.h"

#include <system_error>

#include "core/log.h"

namespace tq::mcp {
namespace {

std::shared_ptr<spdlog::logger> host_log() { return log::module("mcp::host"); }

Answer own_answer(const char* text) { return Answer{text, true, std::nullopt, false}; }

} // namespace

Json Answer::line() const {
    Json out = Json::object();
    out["text"] = text;
    out["isError"] = is_error;
    if (from_web_ui) out["imagePng"] = image_png ? Json(*image_png) : Json();
    return out;
}

Host::Host(lib::Events& events, HostWaits waits) : m_events(events), m_waits(waits) {}

void Host::set_ready() { m_ready.store(true); }

std::size_t Host::pending() const {
    std::lock_guard lock(m_pending_mutex);
    return m_pending.size();
}

void Host::deliver(std::uint64_t id, std::string text, bool is_error, std::optional<std::string> image_png) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(m_pending_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end()) return;
        channel = std::move(it->second);
        m_pending.erase(it);
    }
    // A picture only travels with a successful answer.
    if (is_error || (image_png && image_png->empty())) image_png.reset();
    channel->set_value(Answer{std::move(text), is_error, std::move(image_png), true});
}

void Host::stop() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Channel>> waiting;
    {
        std::lock_guard lock(m_pending_mutex);
        m_stopped = true;
        m_stopping.store(true);
        waiting.swap(m_pending);
    }
    for (auto& [id, channel] : waiting) channel->set_value(own_answer(not_taken));
}

Answer Host::answer(std::string_view frame, std::optional<int> pid) {
    auto request = ipc::parse_request(frame);
    if (!request) return own_answer(unreadable_request);

    const auto waiting_since = std::chrono::steady_clock::now();
    while (!m_ready.load()) {
        if (m_stopping.load()) return own_answer(not_taken);
        if (std::chrono::steady_clock::now() - waiting_since > m_waits.ready_wait) return own_answer(still_starting);
        std::this_thread::sleep_for(m_waits.ready_poll);
    }

    const std::uint64_t id = m_next_id.fetch_add(1);
    host_log()->debug("mcp: {} from pid {}", request->tool, pid ? std::to_string(*pid) : std::string("unknown"));

    auto channel = std::make_shared<Channel>();
    auto answer = channel->get_future();
    {
        std::lock_guard lock(m_pending_mutex);
        // Checked under the table's lock, so that stop() either sees this call in the
        // table or the call sees it stopped: no call waits on after stop().
        if (m_stopped) return own_answer(not_taken);
        m_pending.emplace(id, channel);
    }

    Json payload = Json::object();
    payload["id"] = id;
    payload["client"] = ipc::client_object(request->client);
    // The AI tool is the relay's parent; a grant given to it covers no other program that
    // sends the same client name.
    auto program = pid ? ipc::calling_program(*pid) : std::nullopt;
    payload["program"] = program ? Json(*program) : Json(nullptr);
    payload["tool"] = request->tool;
    payload["arguments"] = request->arguments;
    try {
        m_events.emit(call_event, payload);
    } catch (const std::exception&) {
        std::lock_guard lock(m_pending_mutex);
        m_pending.erase(id);
        return own_answer(not_taken);
    }

    if (answer.wait_for(m_waits.answer_wait) == std::future_status::ready) return answer.get();
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.erase(id);
    }
    // The answer may have slipped in between the wait and the removal.
    if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return answer.get();
    return own_answer(no_answer_in_time);
}

void Host::serve(ipc::Connection& connection, std::optional<int> pid) {
    auto frame = ipc::read_frame(connection);
    if (!frame) return; // framing violations end the exchange without an answer
    (void)ipc::write_frame(connection, answer(*frame, pid).line()); // the relay may have gone
}

LocalConnector::LocalConnector(std::shared_ptr<Host> host, ipc::Listener listener)
    : m_host(std::move(host)), m_listener(std::move(listener)) {
    m_thread = std::thread([this] { accept_relays(); });
}

LocalConnector::~LocalConnector() {
    m_stopping.store(true);
    m_listener.stop();
    if (m_thread.joinable()) m_thread.join();
    {
        // A thread blocked reading a request that never comes, or writing to a relay
        // that does not read, is let go by shutting its connection down. The handle
        // stays registered (and so open) until its thread closes it under this lock,
        // so the number shut down is never one the system has handed out again.
        std::lock_guard lock(m_served_mutex);
        for (auto& [key, served] : m_served) ipc::shut_down(served.handle);
    }
    m_host->stop();
    {
        std::unique_lock lock(m_served_mutex);
        m_served_changed.wait(lock, [this] { return m_served.empty(); });
    }
    join_finished();
}

void LocalConnector::accept_relays() {
    for (;;) {
        auto peer = m_listener.accept();
        if (m_stopping.load()) return;
        join_finished();
        if (!peer) {
            // A failed wait costs nothing but this one client; pause a moment so that a
            // lasting failure (no free descriptors) does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The thread is created under the lock, so that it finds its own entry when it
        // ends, however quickly that is.
        std::lock_guard lock(m_served_mutex);
        const std::uint64_t key = m_next_key++;
        Served& served = m_served[key];
        served.handle = peer->connection.handle();
        try {
            served.thread = std::thread([this, key, connection = std::move(peer->connection), pid = peer->pid]() mutable {
                serve(key, std::move(connection), pid);
            });
        } catch (const std::system_error&) {
            // No thread for this client: its connection closes unanswered.
            m_served.erase(key);
        }
    }
}

void LocalConnector::serve(std::uint64_t key, ipc::Connection connection, std::optional<int> pid) {
    m_host->serve(connection, pid);
    std::lock_guard lock(m_served_mutex);
    connection.close();
    auto entry = m_served.find(key);
    m_finished.push_back(std::move(entry->second.thread));
    m_served.erase(entry);
    m_served_changed.notify_all();
}

void LocalConnector::join_finished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_served_mutex);
        finished.swap(m_finished);
    }
    for (auto& thread : finished) thread.join();
}

} // namespace tq::mcp
