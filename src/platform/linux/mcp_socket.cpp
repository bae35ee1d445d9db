// The local connector on Linux: a Unix stream socket in a folder only the user can
// reach, guarded by a lock file so that one desktop instance per user listens.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app_config/identity.h"
#include "core/runtime_dir.h"
#include "core/try.h"
#include "mcp/ipc.h"
#include "core/os_error.h"

namespace tq::mcp::ipc {
namespace {

Result<sockaddr_un> address_of(const std::string& place) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (place.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + place);
    std::memcpy(address.sun_path, place.c_str(), place.size() + 1);
    return address;
}

std::optional<ucred> peer_credentials(int handle) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials;
}

} // namespace

std::optional<std::string> calling_program(int relay_pid) {
    if (relay_pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(relay_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold anything: the fields follow the last ")".
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
    long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
    if (parent <= 1) return std::nullopt;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", error);
    if (error || exe.empty()) return std::nullopt;
    // A program replaced on disk since it started (an update) is named by where it was.
    std::string path = exe.string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

// ---- Connection ---------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept : m_handle(other.m_handle) { other.m_handle = -1; }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (m_handle >= 0) ::close(m_handle);
    m_handle = -1;
}

Result<std::size_t> Connection::read_some(std::span<char> buffer) {
    for (;;) {
        ssize_t got = ::recv(m_handle, buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<std::size_t> Connection::write_some(std::string_view bytes) {
    for (;;) {
        ssize_t sent = ::send(m_handle, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

// ---- Place and connecting -------------------------------------------------------------

Result<std::string> socket_place() {
    auto folder = TRY(paths::runtime_dir());
    std::string place = folder.string() + "/" + std::string(app_config::identifier) + ".mcp." + std::to_string(getuid());
    TRY(address_of(place));
    return place;
}

Result<Connection> connect(const std::string& place, ConnectRetry retry) {
    auto address = TRY(address_of(place));
    // Non-blocking, so that a full queue of waiting clients answers EAGAIN instead of
    // blocking: that is our "busy" signal to pause and try again.
    Connection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection.is_open()) return fail(os_error_text(errno));
    const int handle = connection.handle();
    for (int attempt = 1;; ++attempt) {
        if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN && attempt < retry.attempts) {
            std::this_thread::sleep_for(retry.pause);
            continue;
        }
        return fail(os_error_text(error));
    }
    int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
    // The folder is private already; checking the listener's user as well keeps a
    // call from ever reaching a process of someone else.
    auto peer = peer_credentials(handle);
    if (!peer) return fail(os_error_text(errno));
    if (peer->uid != getuid()) return fail("the local connector belongs to another user");
    return connection;
}

// ---- Listening ------------------------------------------------------------------------

Listener::Listener(std::string place, int socket, int lock) : m_place(std::move(place)), m_socket(socket), m_lock(lock) {}

Listener::Listener(Listener&& other) noexcept
    : m_place(std::move(other.m_place)), m_socket(other.m_socket), m_lock(other.m_lock) {
    other.m_socket = -1;
    other.m_lock = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        release();
        m_place = std::move(other.m_place);
        m_socket = other.m_socket;
        m_lock = other.m_lock;
        other.m_socket = -1;
        other.m_lock = -1;
    }
    return *this;
}

Listener::~Listener() { release(); }

void Listener::release() {
    if (m_socket >= 0) {
        // The socket is ours while we hold the lock; remove it so that relays see at
        // once that nobody listens any more.
        ::unlink(m_place.c_str());
        ::close(m_socket);
    }
    if (m_lock >= 0) ::close(m_lock);
    m_socket = -1;
    m_lock = -1;
}

Result<Listener> Listener::open(const std::string& place) {
    auto address = TRY(address_of(place));

    std::string lock_path = place + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return fail(lock_path + ": " + os_error_text(errno));
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(lock);
        if (error == EWOULDBLOCK) return fail("another instance already listens at " + place);
        return fail(lock_path + ": " + os_error_text(error));
    }

    // Holding the lock means no live instance listens, so a socket still there was left
    // by one that died: binding needs the name free.
    if (::unlink(place.c_str()) != 0 && errno != ENOENT) {
        int error = errno;
        ::close(lock);
        return fail(place + ": " + os_error_text(error));
    }
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        int error = errno;
        ::close(lock);
        return fail(os_error_text(error));
    }
    Listener listener(place, -1, lock);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        ::close(socket);
        return fail(place + ": " + os_error_text(error));
    }
    listener.m_socket = socket;
    if (::chmod(place.c_str(), 0600) != 0 || ::listen(socket, SOMAXCONN) != 0) {
        return fail(place + ": " + os_error_text(errno));
    }
    return listener;
}

Result<Peer> Listener::accept() {
    for (;;) {
        int handle = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (handle < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        Connection connection(handle);
        auto peer = peer_credentials(handle);
        // Only the same user may talk to the desktop instance; anyone else is closed
        // without a word.
        if (!peer || peer->uid != getuid()) continue;
        Peer accepted{std::move(connection), std::nullopt};
        if (peer->pid > 0) accepted.pid = static_cast<int>(peer->pid);
        return accepted;
    }
}

void shut_down(NativeHandle handle) {
    if (handle >= 0) ::shutdown(handle, SHUT_RDWR);
}

void Listener::stop() {
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
}

} // namespace tq::mcp::ipc
