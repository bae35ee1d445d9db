#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/result.h"
#include "lib/events.h"
#include "http/http_client.h"

namespace tq::http {

// What the page sends on a connection.
struct OutgoingMessage {
    enum class Kind { Text, Binary, Ping, Close };
    Kind kind = Kind::Text;
    std::string data;
    unsigned short close_code = 1000;
};

inline constexpr std::string_view websocket_event = "websocket://message";

// WebSocket connections for the web UI (ws and wss, TLS peers verified), with request
// headers of the page's choosing. Each connection has an id; what arrives on it is
// emitted as `websocket://message` with `id`, `type` ("text", "binary" with base64
// data, "ping", "pong", "close" with `code` and `reason`, "error" with `message`).
// One thread runs every connection. TLS peers are trusted as the HTTP client trusts
// them, plus `authority_file` when given.
//
// Only ws and wss URLs are taken, plain ws only to this computer (loopback), and the
// page may not set the headers a browser's WebSocket keeps to itself (Host, Connection,
// Upgrade, Sec-WebSocket-*).
class WebSocketClients {
public:
    explicit WebSocketClients(lib::Events& events, const std::string& authority_file = {});
    ~WebSocketClients();
    WebSocketClients(const WebSocketClients&) = delete;
    WebSocketClients& operator=(const WebSocketClients&) = delete;

    // Answers the new connection's id once the handshake is done, or the failure.
    void connect(const std::string& url, Headers headers, std::move_only_function<void(Result<std::string>)> done);
    [[nodiscard]] Result<void> send(const std::string& id, OutgoingMessage message);

    struct Runtime;

private:
    std::unique_ptr<Runtime> m_runtime;
};

} // namespace tq::http
