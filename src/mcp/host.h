#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/json.h"
#include "core/result.h"
#include "lib/events.h"
#include "mcp/ipc.h"
#include "mcp/protocol.h"

// The desktop instance's end of the MCP bridge, the "local connector": it takes one tool
// call per connection from a relay, hands it to the web UI as `mcp://call`, and writes
// the web UI's answer (given with `mcp_result`) back to the relay.
namespace tq::mcp {

inline constexpr std::string_view call_event = "mcp://call";

struct HostWaits {
    std::chrono::milliseconds ready_wait{30'000};
    std::chrono::milliseconds ready_poll{100};
    std::chrono::milliseconds answer_wait{300'000};
};

// The host's answer to one call.
struct Answer {
    std::string text;
    bool is_error = true;
    std::optional<std::string> image_png;
    // Answers the host makes up itself carry no `imagePng` member at all.
    bool from_web_ui = false;

    [[nodiscard]] Json line() const;
};

inline constexpr const char* unreadable_request = "Tessavel Quorvan couldn't read the request.";
inline constexpr const char* still_starting = "Tessavel Quorvan is still starting. Try again in a moment.";
inline constexpr const char* not_taken = "Tessavel Quorvan couldn't take the request.";
inline constexpr const char* no_answer_in_time =
    "Tessavel Quorvan didn't answer in time. If it asked you to allow this tool, answer there and try again.";

class Host {
public:
    explicit Host(lib::Events& events, HostWaits waits = {});

    // The web UI listens for calls now; stays set for the life of the process.
    void set_ready();
    [[nodiscard]] bool ready() const { return m_ready.load(); }

    // Hands the web UI's answer to the waiting call; an unknown, late or repeated id is
    // ignored.
    void deliver(std::uint64_t id, std::string text, bool is_error, std::optional<std::string> image_png);

    // Serves one relay connection to its end: reads the request, waits for the web UI,
    // writes the answer, closes.
    void serve(ipc::Connection connection, std::optional<int> pid);

    // The answer to one request frame (everything of `serve` but the socket).
    [[nodiscard]] Answer answer(std::string_view frame, std::optional<int> pid);

    // Calls waiting for their answer.
    [[nodiscard]] std::size_t pending() const;

private:
    using Channel = std::promise<Answer>;

    lib::Events& m_events;
    HostWaits m_waits;
    std::atomic<bool> m_ready{false};
    std::atomic<std::uint64_t> m_next_id{1};
    mutable std::mutex m_pending_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Channel>> m_pending;
};

// Accepts relays on a listener until stopped; each connection is served by the host
// on a thread of its own.
class LocalConnector {
public:
    LocalConnector(std::shared_ptr<Host> host, ipc::Listener listener);
    ~LocalConnector();
    LocalConnector(const LocalConnector&) = delete;
    LocalConnector& operator=(const LocalConnector&) = delete;

    [[nodiscard]] const std::string& place() const { return m_listener.place(); }

private:
    std::shared_ptr<Host> m_host;
    ipc::Listener m_listener;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// The accept loop: runs until the listener is stopped (when `stopping` turns true).
void accept_relays(ipc::Listener& listener, const std::shared_ptr<Host>& host, const std::atomic<bool>* stopping);

} // namespace tq::mcp
