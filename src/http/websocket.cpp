/*
 * Opens client WebSocket connections for the page and relays their traffic as events. `connect`
 * checks the URL and headers, picks a numeric id and spawns `serve` on the one io_context thread
 * that `Runtime` owns. `serve` resolves, connects, runs TLS with peer checks for wss and then the
 * WebSocket handshake. It registers the connection under its id, answers with that id, reads until
 * the connection ends, and then removes it. `send` looks the id up under the mutex and posts the
 * message to the connection's executor, where one write coroutine per connection writes queued
 * messages in order. Received messages, pings, pongs, closes and errors leave as `websocket_event`
 * events tagged with the id.
 */
#include "http/websocket.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <arpa/inet.h>
#include <cctype>
#include <curl/curl.h>
#include <deque>
#include <variant>

#include "app_config/identity.h"
#include "core/base64.h"
#include "core/text.h"
#include "http/curl_url.h"
#include "http/tls_trust.h"

namespace tq::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// The parts of a ws or wss URL that `open` needs: the host without IPv6 brackets, the port with
// its default filled in, and the path plus query sent in the handshake.
struct Target {
    bool secure = false;
    std::string host;
    std::string port;
    std::string resource;
};

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The headers a browser's WebSocket sets itself and never lets a page choose.
Result<void> check_headers(const Headers& headers) {
    // The comparison is case-insensitive, so "Sec-WebSocket-Key" and "UPGRADE" are both refused.
    for (const auto& [name, value] : headers) {
        const std::string lower = text::ascii_lower(name);
        if (lower == "host" || lower == "connection" || lower == "upgrade" || lower.starts_with("sec-websocket-")) {
            return fail("a WebSocket request may not set the header " + name);
        }
    }
    return {};
}

Result<Target> parse_target(const std::string& text) {
    const std::string invalid = "not a WebSocket URL: " + text;
    CurlUrl url(curl_url());
    if (!url) return fail(invalid);
    // When parsing fails, every part stays nullopt and the check below refuses the URL.
    const bool parsed = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    auto scheme = parsed ? url_part(url.get(), CURLUPART_SCHEME) : std::nullopt;
    auto host = parsed ? url_part(url.get(), CURLUPART_HOST) : std::nullopt;
    auto port = parsed ? url_part(url.get(), CURLUPART_PORT) : std::nullopt;
    auto path = parsed ? url_part(url.get(), CURLUPART_PATH) : std::nullopt;
    auto query = parsed ? url_part(url.get(), CURLUPART_QUERY) : std::nullopt;
    if (!scheme || !host || (*scheme != "ws" && *scheme != "wss")) return fail(invalid);
    Target target;
    target.secure = *scheme == "wss";
    target.host = *host;
    // "[::1]" becomes "::1", so both the loopback test and the resolver get the bare address.
    if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
    // Anything but this computer is reached over TLS only: a plain socket to another
    // host could be read or altered on the way.
    if (!target.secure && !is_loopback(target.host)) return fail("a WebSocket to another computer must use wss: " + text);
    target.port = port ? *port : (target.secure ? "443" : "80");
    target.resource = path && !path->empty() ? *path : "/";
    if (query) target.resource += "?" + *query;
    return target;
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

} // namespace

namespace websocket_detail {

// One connection: its stream, and the messages waiting to be written.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Keeps a reference to `events`, which must outlive every connection.
    Connection(std::string id, lib::Events& events) : m_id(std::move(id)), m_events(events) {}
    virtual ~Connection() = default;

    const std::string& id() const { return m_id; }

    // Runs on the connection's executor, because `send` posts it there, so `m_outgoing` and
    // `m_writing` are touched by one thread only. `m_writing` allows a single write loop at a
    // time, so frames of different messages never interleave.
    void queue(OutgoingMessage message) {
        m_outgoing.push_back(std::move(message));
        if (m_writing) return;
        m_writing = true;
        asio::co_spawn(executor(), write_loop(shared_from_this()), asio::detached);
    }

    virtual asio::any_io_executor executor() = 0;
    virtual awaitable<void> write_one(const OutgoingMessage& message) = 0;
    // Reads until the connection ends; the caller keeps the connection alive meanwhile.
    virtual awaitable<void> read_loop() = 0;

protected:
    // The id goes in first and the payload's keys are copied over it. For example,
    // {"type":"text","data":"hi"} becomes {"id":"3","type":"text","data":"hi"}.
    void report(Json payload) {
        Json event{{"id", m_id}};
        for (auto& [key, value] : payload.items()) event[key] = value;
        m_events.emit(websocket_event, event);
    }

    template <typename Stream>
    awaitable<void> read_messages(Stream& stream) {
        // Reports each ping and pong received from the server to the page, with its payload.
        stream.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) report(Json{{"type", "ping"}, {"data", std::string(payload)}});
            if (kind == websocket::frame_type::pong) report(Json{{"type", "pong"}, {"data", std::string(payload)}});
        });
        beast::flat_buffer buffer;
        for (;;) {
            // as_tuple hands errors back as values instead of throwing them out of the coroutine.
            auto [error, size] = co_await stream.async_read(buffer, asio::as_tuple(use_awaitable));
            // When the page closed first, the pending read may end with another error
            // once the closing handshake is done; it is still a close.
            if (error == websocket::error::closed || (error && m_close_sent)) {
                // The code and reason come from the close frame of whichever side closed.
                const auto& reason = stream.reason();
                report(Json{{"type", "close"}, {"code", reason.code}, {"reason", std::string(reason.reason.c_str())}});
                break;
            }
            if (error) {
                report(Json{{"type", "error"}, {"message", error.message()}});
                break;
            }
            std::string data = beast::buffers_to_string(buffer.data());
            // Consuming the message empties the buffer, so each read starts with a clean buffer
            // and yields one complete message.
            buffer.consume(size);
            // Binary data is base64-encoded because the event payload is JSON text.
            if (stream.got_text()) report(Json{{"type", "text"}, {"data", std::move(data)}});
            else report(Json{{"type", "binary"}, {"data", base64::encode(data)}});
        }
    }

    template <typename Stream>
    awaitable<void> write_message(Stream& stream, const OutgoingMessage& message) {
        switch (message.kind) {
        case OutgoingMessage::Kind::Text:
            // The stream keeps its text or binary mode between writes, so the mode is set before
            // every message.
            stream.text(true);
            co_await stream.async_write(asio::buffer(message.data), asio::as_tuple(use_awaitable));
            break;
        case OutgoingMessage::Kind::Binary:
            stream.binary(true);
            co_await stream.async_write(asio::buffer(message.data), asio::as_tuple(use_awaitable));
            break;
        case OutgoingMessage::Kind::Ping:
        {
            websocket::ping_data payload;
            // A ping payload is cut to the control-frame limit that ping_data holds (125 bytes). A
            // 200-byte payload sends only its first 125 bytes.
            payload.assign(message.data.data(), std::min<std::size_t>(message.data.size(), payload.max_size()));
            co_await stream.async_ping(payload, asio::as_tuple(use_awaitable));
            break;
        }
        case OutgoingMessage::Kind::Close: {
            websocket::close_reason reason;
            // Set before the close is sent, so that `read_messages` treats the next read error as
            // the end of a close.
            m_close_sent = true;
            reason.code = message.close_code;
            reason.reason.assign(message.data.data(), std::min<std::size_t>(message.data.size(), reason.reason.max_size()));
            co_await stream.async_close(reason, asio::as_tuple(use_awaitable));
            break;
        }
        }
    }

private:
    // Static and taking the shared_ptr by value, so the coroutine frame keeps the connection alive
    // until the queue is drained. Messages queued while a write is awaited are picked up by the
    // same loop. `m_writing` goes false only once the queue is empty, so the next `queue` call
    // starts a new loop.
    static awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        while (!self->m_outgoing.empty()) {
            OutgoingMessage next = std::move(self->m_outgoing.front());
            self->m_outgoing.pop_front();
            co_await self->write_one(next);
        }
        self->m_writing = false;
    }

    std::string m_id;
    lib::Events& m_events;
    std::deque<OutgoingMessage> m_outgoing;
    bool m_writing = false;
    bool m_close_sent = false;
};

template <typename Stream>
class StreamConnection final : public Connection {
public:
    // Forwards the stream's constructor arguments: an executor for a plain stream, or an executor
    // and the TLS context for a secure one.
    template <typename... Args>
    StreamConnection(std::string id, lib::Events& events, Args&&... args)
        : Connection(std::move(id), events), stream(std::forward<Args>(args)...) {}

    asio::any_io_executor executor() override { return stream.get_executor(); }
    awaitable<void> write_one(const OutgoingMessage& message) override { co_await write_message(stream, message); }
    awaitable<void> read_loop() override { co_await read_messages(stream); }

    Stream stream;
};

} // namespace websocket_detail

using websocket_detail::Connection;
using websocket_detail::StreamConnection;

// One io_context that runs on its own thread; the work guard stops `run` from returning while no
// connection exists. Destruction releases the guard, stops the context and joins the thread.
struct WebSocketClients::Runtime {
    Runtime(lib::Events& events, const std::string& authority_file)
        : events(events), tls(asio::ssl::context::tls_client) {
        tls.set_default_verify_paths();
        tls.set_verify_mode(asio::ssl::verify_peer);
        // The result is kept, not thrown: a failure to read the authorities blocks only wss
        // connections, not ws.
        trust = add_trusted_authorities(tls.native_handle(), authority_file);
        // Started last, after the context, guard and TLS settings are ready.
        thread = std::thread([this] { io.run(); });
    }
    ~Runtime() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    lib::Events& events;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ssl::context tls;
    // Whether the authorities to trust could be read; without them no wss connection is made.
    Result<void> trust;
    std::thread thread;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Connection>> connections;
    // Ids are decimal strings "1", "2", … from this counter, and are not reused while the runtime
    // lives.
    std::atomic<unsigned long> next_id{1};
};

namespace {

template <typename Stream>
void decorate(Stream& stream, const Headers& headers) {
    // The decorator keeps its own copy of the headers for the handshake request. The user agent is
    // set first, so a page header of the same name replaces it.
    stream.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, app_config::user_agent());
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // The suggested client timeouts take over once the connect deadline is cleared before the
    // handshake.
    stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
}

awaitable<Result<std::shared_ptr<Connection>>> open(WebSocketClients::Runtime& runtime, std::string id,
                                                    Target target, Headers headers) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(use_awaitable));
    if (resolve_error) co_return fail("cannot resolve " + target.host + ": " + resolve_error.message());
    // "host:port" serves as the Host of the plain handshake and names the server in error
    // messages.
    const std::string host_header = target.host + ":" + target.port;

    if (!target.secure) {
        auto connection = std::make_shared<StreamConnection<PlainStream>>(id, runtime.events, executor);
        auto& stream = connection->stream;
        // The 30-second deadline covers only the TCP connect and is removed again before the
        // WebSocket handshake, whose timeouts come from `decorate`.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        auto [connect_error, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(
            endpoints, asio::as_tuple(use_awaitable));
        if (connect_error) co_return fail("cannot connect to " + host_header + ": " + connect_error.message());
        beast::get_lowest_layer(stream).expires_never();
        decorate(stream, headers);
        auto [handshake_error] =
            co_await stream.async_handshake(host_header, target.resource, asio::as_tuple(use_awaitable));
        if (handshake_error) co_return fail("the WebSocket handshake failed: " + handshake_error.message());
        co_return std::shared_ptr<Connection>(connection);
    }

    // Checked after name resolution: without readable authorities a wss URL fails here, before any
    // connection is made.
    if (!runtime.trust) co_return fail(runtime.trust.error());
    auto connection = std::make_shared<StreamConnection<SecureStream>>(id, runtime.events, executor, runtime.tls);
    auto& stream = connection->stream;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [connect_error, endpoint] =
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(use_awaitable));
    if (connect_error) co_return fail("cannot connect to " + host_header + ": " + connect_error.message());
    // Must run before the TLS handshake, because SNI and the name check apply during it.
    if (auto expected = expect_peer(stream.next_layer().native_handle(), target.host); !expected) {
        co_return fail(expected.error());
    }
    auto [tls_error] = co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                    asio::as_tuple(use_awaitable));
    if (tls_error) {
        // Gives the certificate's reason when verification refused the peer, otherwise the
        // transport error's message.
        const std::string refusal = peer_refusal(stream.next_layer().native_handle());
        co_return fail("the TLS handshake with " + target.host + " failed: " + (refusal.empty() ? tls_error.message() : refusal));
    }
    beast::get_lowest_layer(stream).expires_never();
    decorate(stream, headers);
    auto [handshake_error] =
        co_await stream.async_handshake(target.host, target.resource, asio::as_tuple(use_awaitable));
    if (handshake_error) co_return fail("the WebSocket handshake failed: " + handshake_error.message());
    co_return std::shared_ptr<Connection>(connection);
}

using Answer = std::shared_ptr<std::move_only_function<void(Result<std::string>)>>;

// Opens the connection, answers, then reads until it closes. A plain function, not a
// lambda: a coroutine's parameters are copied into its frame, a lambda's captures are
// not.
awaitable<void> serve(WebSocketClients::Runtime& runtime, std::string id, Target target, Headers headers,
                      Answer answer) {
    // `answer` is called exactly once: with the failure, or with the id once the connection is
    // open.
    auto opened = co_await open(runtime, id, target, headers);
    if (!opened) {
        (*answer)(fail(opened.error()));
        co_return;
    }
    auto connection = *opened;
    {
        std::lock_guard lock(runtime.mutex);
        // Registered before answering, so a `send` made right after the answer finds the
        // connection.
        runtime.connections[id] = connection;
    }
    (*answer)(id);
    // The local shared_ptr keeps the connection alive while reading. After the read loop ends, the
    // id is removed, and a later `send` fails with "not open".
    co_await connection->read_loop();
    std::lock_guard lock(runtime.mutex);
    runtime.connections.erase(id);
}

} // namespace

WebSocketClients::WebSocketClients(lib::Events& events, const std::string& authority_file)
    : m_runtime(std::make_unique<Runtime>(events, authority_file)) {}

WebSocketClients::~WebSocketClients() = default;

void WebSocketClients::connect(const std::string& url, Headers headers,
                               std::move_only_function<void(Result<std::string>)> done) {
    // Bad URLs and forbidden headers are answered at once on the caller's thread; every other
    // outcome is answered later on the io thread.
    auto target = parse_target(url);
    if (!target) {
        done(fail(target.error()));
        return;
    }
    if (auto allowed = check_headers(headers); !allowed) {
        done(fail(allowed.error()));
        return;
    }
    // The counter advances even when opening later fails.
    const std::string id = std::to_string(m_runtime->next_id++);
    auto shared_done = std::make_shared<std::move_only_function<void(Result<std::string>)>>(std::move(done));
    asio::co_spawn(m_runtime->io, serve(*m_runtime, id, std::move(*target), std::move(headers), std::move(shared_done)),
                   asio::detached);
}

Result<void> WebSocketClients::send(const std::string& id, OutgoingMessage message) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(m_runtime->mutex);
        auto it = m_runtime->connections.find(id);
        if (it != m_runtime->connections.end()) connection = it->second;
    }
    if (!connection) return fail("the WebSocket connection " + id + " is not open");
    // Posting moves `queue` onto the connection's executor, the io thread. `send` therefore
    // returns before the message is written.
    asio::post(connection->executor(),
               [connection, message = std::move(message)]() mutable { connection->queue(std::move(message)); });
    return {};
}

} // namespace tq::http
