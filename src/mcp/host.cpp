#include "mcp/host.h"

#include <system_error>

#include "core/log.h"

namespace tq::mcp {
namespace {

std::shared_ptr<spdlog::logger> host_log() { return log::get("tessavel_quorvan_lib::mcp::host"); }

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

Answer Host::answer(std::string_view frame, std::optional<int> pid) {
    auto request = ipc::parse_request(frame);
    if (!request) return own_answer(unreadable_request);

    const auto waiting_since = std::chrono::steady_clock::now();
    while (!m_ready.load()) {
        if (std::chrono::steady_clock::now() - waiting_since > m_waits.ready_wait) return own_answer(still_starting);
        std::this_thread::sleep_for(m_waits.ready_poll);
    }

    const std::uint64_t id = m_next_id.fetch_add(1);
    host_log()->debug("mcp: {} from pid {}", request->tool, pid ? std::to_string(*pid) : std::string("unknown"));

    auto channel = std::make_shared<Channel>();
    auto answer = channel->get_future();
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.emplace(id, channel);
    }

    Json payload = Json::object();
    payload["id"] = id;
    payload["client"] = ipc::client_object(request->client);
    payload["program"] = nullptr;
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

void Host::serve(ipc::Connection connection, std::optional<int> pid) {
    auto frame = ipc::read_frame(connection);
    if (!frame) return; // framing violations end the exchange without an answer
    (void)ipc::write_frame(connection, answer(*frame, pid).line()); // the relay may have gone
}

void accept_relays(ipc::Listener& listener, const std::shared_ptr<Host>& host, const std::atomic<bool>* stopping) {
    for (;;) {
        auto peer = listener.accept();
        if (stopping != nullptr && stopping->load()) return;
        if (!peer) {
            // A failed wait costs nothing but this one client; pause a moment so that a
            // lasting failure (no free descriptors) does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        try {
            std::thread([host, connection = std::move(peer->connection), pid = peer->pid]() mutable {
                host->serve(std::move(connection), pid);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for this client: its connection closes unanswered.
        }
    }
}

LocalConnector::LocalConnector(std::shared_ptr<Host> host, ipc::Listener listener)
    : m_host(std::move(host)), m_listener(std::move(listener)) {
    m_thread = std::thread([this] { accept_relays(m_listener, m_host, &m_stopping); });
}

LocalConnector::~LocalConnector() {
    m_stopping.store(true);
    m_listener.stop();
    if (m_thread.joinable()) m_thread.join();
}

} // namespace tq::mcp
