#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "mcp/protocol.h"

// The local connector between a relay and the desktop instance of the same user: one
// stream per user, one request line and one answer line per connection. The platform
// backend (a Unix socket on Linux, a named pipe on Windows) implements Connection,
// Listener, the connector's place and connect(); the framing on top is shared.
namespace tq::mcp::ipc {

#ifdef _WIN32
using NativeHandle = void*; // a HANDLE of a pipe
inline constexpr NativeHandle no_handle = nullptr;
#else
using NativeHandle = int; // a socket descriptor
inline constexpr NativeHandle no_handle = -1;
#endif

inline constexpr std::size_t read_chunk_bytes = 8192;
inline constexpr std::size_t first_write_capacity = 128;

// One end of a connection; closed when destroyed. Owned by one thread at a time.
class Connection {
public:
    Connection() = default;
    explicit Connection(NativeHandle handle) : m_handle(handle) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] bool is_open() const { return m_handle != no_handle; }
    [[nodiscard]] NativeHandle handle() const { return m_handle; }
    void close();

    // Some bytes of the stream; 0 at its end. Interrupted reads are retried.
    [[nodiscard]] Result<std::size_t> read_some(std::span<char> buffer);
    // Some of the bytes; never raises a signal when the other side has gone.
    [[nodiscard]] Result<std::size_t> write_some(std::string_view bytes);

private:
    NativeHandle m_handle = no_handle;
};

// Ends both directions of the open connection with this handle, from any thread: a
// thread blocked reading or writing on it returns. The handle stays open.
void shut_down(NativeHandle handle);

// How a connecting relay treats a listener whose queue of waiting clients is full:
// it pauses and tries again, like a client of a busy pipe.
struct ConnectRetry {
    int attempts = 20;
    std::chrono::milliseconds pause{50};
};

// The executable of the program that started the relay with this process id: the AI tool
// that calls. Linux: the relay's parent's `/proc/<pid>/exe`. Nothing when it cannot be
// told, and always on Windows, where the caller's executable is not determined.
[[nodiscard]] std::optional<std::string> calling_program(int relay_pid);

// Where the current user's desktop instance listens. Linux: the socket's path, in a
// folder only that user can reach; fails when no such folder can be found or made.
// Windows: the pipe name "\\.\pipe\" + identifier + ".mcp." + the user's SID text;
// fails with "no user SID" when the SID cannot be determined.
[[nodiscard]] Result<std::string> socket_place();

// Connects to the listener at `place`. A missing socket or pipe, or one nobody listens
// on, fails at once; a listener that belongs to another user is refused (Linux), and
// the listener may identify the caller but never act as it (Windows).
[[nodiscard]] Result<Connection> connect(const std::string& place, ConnectRetry retry = {});

// An accepted client of the same user and its process id when the system reports one.
struct Peer {
    Connection connection;
    std::optional<int> pid;
};

// The listening end of the desktop instance. Only one listener per user exists at a
// time: on Linux a lock beside the socket is held for the listener's life; on Windows
// the first pipe instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE.
class Listener {
public:
    // Linux: takes the lock, replaces a socket left by an instance that died, and
    // listens. Windows: creates the first pipe instance, with the user-only descriptor.
    [[nodiscard]] static Result<Listener> open(const std::string& place);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Waits for the next client of this user; clients of other users are closed
    // unanswered and never returned.
    [[nodiscard]] Result<Peer> accept();

    // Wakes a thread blocked in accept() for good: every later accept() fails.
    void stop();

    [[nodiscard]] const std::string& place() const { return m_place; }

private:
    void release();

    std::string m_place;
#ifdef _WIN32
    explicit Listener(std::string place);
    [[nodiscard]] Result<void> create_instance(bool first);

    // What stop(), from another thread, and accept() share: whether the listener is
    // stopped, and whether an accept() is under way that a stop must still wake.
    struct Waits {
        std::atomic<bool> stopped{false};
        std::atomic<bool> accepting{false};
    };

    std::wstring m_name;
    std::wstring m_descriptor;
    NativeHandle m_waiting = no_handle; // the one instance waiting for a client
    std::unique_ptr<Waits> m_waits;
#else
    Listener(std::string place, int socket, int lock);

    int m_socket = -1;
    int m_lock = -1;
#endif
};

// What a relay asks for: the line from relay to desktop instance.
struct Request {
    Client client;
    std::string tool;
    Json arguments; // null when the line had none
};

// `name`, then `version` (or null).
[[nodiscard]] Json client_object(const Client& client);

// `client` (`name`, `version` or null), `tool`, `arguments`, in this order.
[[nodiscard]] Json request_line(const Client& client, std::string_view tool, const Json& arguments);

// The whole frame must be one JSON object (white space around it allowed); `client`
// with its `name`, and `tool` are required; other members are ignored.
[[nodiscard]] Result<Request> parse_request(std::string_view frame);

// Writes the value compactly followed by a line feed.
[[nodiscard]] Result<void> write_frame(Connection& connection, const Json& value);

// Reads one frame: up to and including the first line feed or the end of the stream.
// Fails with "message too large" or "not UTF-8"; the end of the stream before any byte
// gives the empty text.
[[nodiscard]] Result<std::string> read_frame(Connection& connection);

} // namespace tq::mcp::ipc
