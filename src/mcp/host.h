#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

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

    // Serves one relay connection: reads the request, waits for the web UI, writes the
    // answer. The caller closes the connection.
    void serve(ipc::Connection& connection, std::optional<int> pid);

    // The answer to one request frame (everything of `serve` but the socket).
    [[nodiscard]] Answer answer(std::string_view frame, std::optional<int> pid);

    // Calls waiting for their answer.
    [[nodiscard]] std::size_t pending() const;

    // The application is going: calls waiting for the web UI or for its answer end now,
    // and later ones at once, each with "couldn't take the request".
    void stop();

private:
    using Channel = std::promise<Answer>;

    lib::Events& m_events;
    HostWaits m_waits;
    std::atomic<bool> m_ready{false};
    std::atomic<std::uint64_t> m_next_id{1};
    mutable std::mutex m_pending_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Channel>> m_pending;
    bool m_stopped = false; // under m_pending_mutex
    std::atomic<bool> m_stopping{false};
};

// Accepts relays on a listener until destroyed; each connection is served by the host
// on a thread of its own. Destroying the connector ends every one of those threads
// before it returns: their connections are shut down and their calls stopped, so that
// no thread outlives the host's event sink at exit.
class LocalConnector {
public:
    LocalConnector(std::shared_ptr<Host> host, ipc::Listener listener);
    ~LocalConnector();
    LocalConnector(const LocalConnector&) = delete;
    LocalConnector& operator=(const LocalConnector&) = delete;

    [[nodiscard]] const std::string& place() const { return m_listener.place(); }

private:
    struct Served {
        ipc::NativeHandle handle = ipc::no_handle;
        std::thread thread;
    };

    void accept_relays();
    void serve(std::uint64_t key, ipc::Connection connection, std::optional<int> pid);
    void join_finished();

    std::shared_ptr<Host> m_host;
    ipc::Listener m_listener;
    std::atomic<bool> m_stopping{false};
    std::mutex m_served_mutex;
    std::condition_variable m_served_changed;
    std::unordered_map<std::uint64_t, Served> m_served;
    std::vector<std::thread> m_finished;
    std::uint64_t m_next_key = 0;
    std::thread m_thread;
};

} // namespace tq::mcp
