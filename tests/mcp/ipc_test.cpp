/*
 * Checks the Unix-socket side of the IPC layer. It covers where the socket is placed, how a
 * listener claims that place and replaces a stale socket file, and how connect behaves on a
 * missing socket and on a full accept queue. Each test makes its own RuntimeDir, which
 * socket_place depends on.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "mcp/ipc.h"
#include "mcp/protocol.h"
#include "mcp/runtime_dir.h"
#include "support/temp_home.h"

namespace tq::mcp::ipc {
namespace {

using test::RuntimeDir;

TEST(SocketPlace, IsInThePrivateRuntimeFolder) {
    RuntimeDir runtime;
    auto place = socket_place();
    ASSERT_TRUE(place) << place.error();
    // The socket name carries the user id, so each user gets a place of their own.
    EXPECT_EQ(*place, (runtime.path() / ("dev.tessavel.quorvan.mcp." + std::to_string(getuid()))).string());

    // A runtime folder others can enter is not used.
    ::chmod(runtime.path().c_str(), 0755);
    // With the runtime folder opened to others, socket_place falls back to a per-user folder under
    // /tmp.
    place = socket_place();
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(std::filesystem::path(*place).parent_path(), "/tmp/dev.tessavel.quorvan-" + std::to_string(getuid()));
    ::chmod(runtime.path().c_str(), 0700);

    // A folder whose socket path cannot be bound is no place at all.
    auto deep = runtime.path() / std::string(100, 'd');
    // The 100-character folder name pushes the full socket path past the size of sun_path, 108
    // bytes on Linux, so no bindable place exists.
    std::filesystem::create_directory(deep);
    ::chmod(deep.c_str(), 0700);
    test::ScopedEnv env("XDG_RUNTIME_DIR", deep.string());
    EXPECT_FALSE(socket_place());
}

TEST(Listener, OneListenerPerUserAndStaleSocketsReplaced) {
    RuntimeDir runtime;
    auto place = socket_place();
    ASSERT_TRUE(place);

    // A socket file left behind by an instance that died.
    {
        // Bound but never listening, then closed: the file remains while nobody accepts on it, so
        // connect is refused.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, place->c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(stale);
    }
    auto refused = connect(*place);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused");

    // Opening over the stale file succeeds where a live listener would be refused, as shown below.
    auto first = Listener::open(*place);
    ASSERT_TRUE(first) << first.error();
    struct stat info {};
    ASSERT_EQ(::stat(place->c_str(), &info), 0);
    // Mode 0600 lets only the owner connect.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto second = Listener::open(*place);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another instance already listens at " + *place);

    // The first listener is untouched by the second's attempt.
    auto client = connect(*place);
    ASSERT_TRUE(client) << client.error();
    auto peer = first->accept();
    ASSERT_TRUE(peer);
    // The peer's pid is the connecting process, here this same test.
    EXPECT_EQ(peer->pid, std::optional<int>(getpid()));
}

TEST(Connect, MissingSocketFailsAtOnce) {
    RuntimeDir runtime;
    auto started = std::chrono::steady_clock::now();
    // Twenty retries 200 ms apart, yet a missing socket fails in under 200 ms: only a busy
    // listener is retried.
    auto missing = connect((runtime.path() / "nobody").string(), ConnectRetry{20, std::chrono::milliseconds(200)});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

// A listener whose queue is full answers "busy": the client pauses and tries again until
// the queue has room, and gives up after its attempts.
TEST(Connect, FullQueueIsRetried) {
    RuntimeDir runtime;
    std::string place = (runtime.path() / "busy").string();
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, place.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Backlog 0, yet Linux still queues a few connections; the loop below counts how many before
    // connect reports the queue full.
    ASSERT_EQ(::listen(server, 0), 0);

    // Fill the queue.
    std::vector<Connection> waiting;
    for (;;) {
        // A single attempt, so a full queue fails at once.
        auto client = connect(place, ConnectRetry{1, std::chrono::milliseconds(1)});
        if (!client) {
            EXPECT_EQ(client.error(), "Resource temporarily unavailable");
            break;
        }
        waiting.push_back(std::move(*client));
        // Stops the loop if the queue never reports full.
        ASSERT_LT(waiting.size(), 10u);
    }

    // Three attempts 5 ms apart fail because nothing accepts in that time.
    auto gave_up = connect(place, ConnectRetry{3, std::chrono::milliseconds(5)});
    EXPECT_FALSE(gave_up);

    // Frees one slot after 100 ms; the patient client tries 20 times 50 ms apart, about a second,
    // which covers that.
    std::thread acceptor([server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int accepted = ::accept(server, nullptr, nullptr);
        if (accepted >= 0) ::close(accepted);
    });
    auto patient = connect(place, ConnectRetry{20, std::chrono::milliseconds(50)});
    acceptor.join();
    EXPECT_TRUE(patient) << (patient ? "" : patient.error());
    ::close(server);
}

} // namespace
} // namespace tq::mcp::ipc
