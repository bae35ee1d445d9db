/*
 * Keeps one running instance per user folder. claim takes an exclusive flock on a lock file; the
 * winner binds a Unix socket beside it, while a loser connects, sends its launch as one JSON line
 * and waits for "ok\n". serve then runs a thread that accepts peers, drops those of another user,
 * reads one launch within a deadline, calls the handler and acknowledges. The destructor stops
 * that thread through a pipe, then removes the socket and frees the lock.
 */
#include "platform/linux/single_instance.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/json.h"
#include "core/os_error.h"
#include "core/try.h"

namespace tq::platform {
namespace {

// read_line gives up once it has collected more than this without a newline, so a peer cannot make
// it buffer without bound.
constexpr std::size_t max_message_bytes = 1024 * 1024;
// The first instance sends this only after its handler has taken the launch; hand_over treats only
// this exact line as success.
constexpr std::string_view acknowledgement = "ok\n";

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep a terminating NUL, so a path exactly its size is rejected too; the zeroed
    // address supplies that NUL.
    if (path.native().size() >= sizeof(address.sun_path)) return fail("the socket path is too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a peer that has closed give an EPIPE error instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the first newline, giving up at `deadline`.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buffer[4096];
    while (line.size() <= max_message_bytes) {
        // Rounding up means a remainder under a millisecond still gets one poll of 1 ms rather
        // than a busy poll of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        // Each poll waits at most a minute, then the deadline is checked again; with 90 s left it
        // waits 60 s, then 30 s.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return std::nullopt;
        if (polled == 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed before sending a newline; the partial line is dropped.
        if (n <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(n));
        // Anything after the first newline is discarded.
        if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

Result<void> hand_over(const std::filesystem::path& socket_path, const Launch& launch,
                       std::chrono::milliseconds wait) {
    // Connecting is retried every 50 ms until `wait` runs out; once a connection is made there is
    // only one attempt.
    auto address = TRY(address_of(socket_path));
    const std::string line = launch_line(launch);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string last_error = "no answer";
    // The first instance may hold the lock a moment before it listens.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(os_error_text(errno));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) == 0) {
            const bool sent = write_all(fd, line);
            // The answer gets its own full `wait`, counted from the connection, so the whole
            // hand-over can take up to about twice `wait`.
            auto answer = sent ? read_line(fd, std::chrono::steady_clock::now() + wait) : std::nullopt;
            ::close(fd);
            if (answer && *answer + "\n" == acknowledgement) return {};
            last_error = "the running instance did not take the launch";
            // The handler runs before the acknowledgement, so the launch may already have been
            // handled; sending it again could handle it twice.
            break;
        }
        // Keeps the connect error, such as ENOENT or ECONNREFUSED before the first instance has
        // bound, for the final message.
        last_error = os_error_text(errno);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("Tessavel Quorvan is already running and did not answer: " + last_error);
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the uid of the process that connected; if the query fails, the peer is
    // treated as another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

} // namespace

std::string launch_line(const Launch& launch) {
    Json message{{"args", launch.arguments}, {"cwd", launch.working_dir}};
    return dump_json(message) + "\n";
}

std::optional<Launch> read_launch(int peer, std::chrono::milliseconds timeout) {
    auto line = read_line(peer, std::chrono::steady_clock::now() + timeout);
    if (!line) return std::nullopt;
    auto parsed = parse_json(*line);
    // Any malformed part rejects the whole launch; a missing or non-string cwd leaves working_dir
    // at its default.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& message = *parsed;
    auto args = message.find("args");
    if (args == message.end() || !args->is_array()) return std::nullopt;
    Launch launch;
    for (const auto& argument : *args) {
        if (!argument.is_string()) return std::nullopt;
        launch.arguments.push_back(argument.get<std::string>());
    }
    if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string()) launch.working_dir = cwd->get<std::string>();
    return launch;
}

struct SingleInstance::Server {
    // The destructor sets this before writing to the wake pipe, so the thread sees it as soon as
    // poll returns.
    std::atomic<bool> stopping{false};
    int wake[2] = {-1, -1};
    std::thread thread;
};

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

// The thread is stopped and joined before the listening socket it polls is closed. The lock
// descriptor is closed last, so the next claim can win only after the socket name has been
// removed.
SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->stopping = true;
        if (m_server->wake[1] >= 0) (void)!::write(m_server->wake[1], "x", 1);
        if (m_server->thread.joinable()) m_server->thread.join();
        for (int fd : m_server->wake) {
            if (fd >= 0) ::close(fd);
        }
    }
    ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
    ::close(m_lock_fd);
}

Result<SingleInstance::Role> SingleInstance::claim(const std::filesystem::path& folder, const Launch& launch,
                                                   std::unique_ptr<SingleInstance>& instance,
                                                   std::chrono::milliseconds wait) {
    const auto socket_path = folder / instance_socket_name;
    const auto lock_path = folder / (std::string(instance_socket_name) + ".lock");
    // Close-on-exec: a restart that replaces this process must not keep the lock.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail("cannot open " + lock_path.string() + ": " + os_error_text(errno));
    // With LOCK_NB, a lock already held fails at once with EWOULDBLOCK, which is the hand-over
    // case; other errors are real failures. The kernel drops a flock when its holder's descriptor
    // closes, even after a crash.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(lock_fd);
        if (code != EWOULDBLOCK) return fail("cannot lock " + lock_path.string() + ": " + os_error_text(code));
        TRY(hand_over(socket_path, launch, wait));
        return Role::HandedOver;
    }
    auto address = address_of(socket_path);
    if (!address) {
        ::close(lock_fd);
        return fail(address.error());
    }
    // Whoever holds the lock owns the name: a socket left by an instance that died is
    // replaced.
    ::unlink(socket_path.c_str());
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With umask 0177 the socket file is created owner-only by bind, leaving no moment when other
    // users could connect; the chmod below repeats this.
    const mode_t old_mask = ::umask(0177);
    const bool bound = listen_fd >= 0 &&
                       ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) == 0 &&
                       ::listen(listen_fd, 16) == 0;
    // errno is saved before umask and close run, so the message reports the socket, bind or listen
    // failure.
    const int code = errno;
    ::umask(old_mask);
    if (!bound) {
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return fail("cannot listen on " + socket_path.string() + ": " + os_error_text(code));
    }
    ::chmod(socket_path.c_str(), 0600);
    instance.reset(new SingleInstance(lock_fd, listen_fd, socket_path));
    return Role::First;
}

void SingleInstance::serve(std::function<void(Launch)> handler) {
    m_server = std::make_unique<Server>();
    // If pipe2 fails, both ends are -1 and the thread polls only the listening socket.
    if (::pipe2(m_server->wake, O_CLOEXEC) != 0) m_server->wake[0] = m_server->wake[1] = -1;
    m_server->thread = std::thread([this, handler = std::move(handler)] {
        for (;;) {
            pollfd ready[2] = {{m_listen_fd, POLLIN, 0}, {m_server->wake[0], POLLIN, 0}};
            // An infinite poll wakes only for a peer or the wake pipe; only errors other than
            // EINTR end the thread.
            if (::poll(ready, m_server->wake[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
            if (m_server->stopping) return;
            if ((ready[0].revents & POLLIN) == 0) continue;
            const int peer = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            if (!same_user(peer)) {
                ::close(peer);
                continue;
            }
            // Peers are served one at a time on this thread, each getting at most 5 s in all.
            auto launch = read_launch(peer, std::chrono::seconds(5));
            if (launch) {
                handler(std::move(*launch));
                // A launch that fails to parse gets no answer, so its sender reports that the
                // launch was not taken.
                write_all(peer, acknowledgement);
            }
            ::close(peer);
        }
    });
}

} // namespace tq::platform
