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

// The two ends of a connected socket pair as Connections.
std::pair<Connection, Connection> connected_pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {Connection(ends[0]), Connection(ends[1])};
}

// Writes the bytes from another thread (a big frame does not fit in the socket buffer)
// and closes the writing end.
std::thread send_and_close(Connection& writer, std::string bytes) {
    return std::thread([&writer, bytes = std::move(bytes)] {
        std::string_view rest(bytes);
        while (!rest.empty()) {
            auto sent = writer.write_some(rest);
            if (!sent || *sent == 0) break;
            rest.remove_prefix(*sent);
        }
        writer.close();
    });
}

Result<std::string> frame_of(std::string bytes) {
    auto [reader, writer] = connected_pair();
    auto thread = send_and_close(writer, std::move(bytes));
    auto frame = read_frame(reader);
    reader.close();
    thread.join();
    return frame;
}

TEST(Frames, SizeLimitAndEncoding) {
    std::string at_limit(max_message_bytes, 'x');
    auto read = frame_of(at_limit + "\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), max_message_bytes + 1);

    EXPECT_EQ(frame_of(at_limit + "x\n"), Result<std::string>(fail("message too large")));
    EXPECT_EQ(frame_of(at_limit + "x"), Result<std::string>(fail("message too large")));
    EXPECT_EQ(frame_of("{\"text\":\"\xC3\x28\"}\n"), Result<std::string>(fail("not UTF-8")));
    EXPECT_EQ(frame_of("{\"a\":\"\xED\xA0\x80\"}\n"), Result<std::string>(fail("not UTF-8"))) << "a surrogate";
    EXPECT_EQ(frame_of(""), Result<std::string>(""));
    // One frame per connection: what follows the first line feed is not part of it.
    EXPECT_EQ(frame_of("{\"a\":1}\n{\"b\":2}\n"), Result<std::string>("{\"a\":1}\n"));
    EXPECT_EQ(frame_of("{\"a\":\"\xE2\x82\xAC\"}"), Result<std::string>("{\"a\":\"\xE2\x82\xAC\"}"));
}

TEST(Frames, WriteThenReadRoundTrips) {
    auto [reader, writer] = connected_pair();
    Json value = request_line(Client{"Claude", std::nullopt}, "whoami", Json::object());
    ASSERT_TRUE(write_frame(writer, value));
    auto frame = read_frame(reader);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, R"({"client":{"name":"Claude","version":null},"tool":"whoami","arguments":{}})" "\n");
}

TEST(RequestLine, ParseRules) {
    struct Case {
        const char* frame;
        bool ok;
    } cases[] = {
        {R"({"client":{"name":"a","version":"1"},"tool":"whoami","arguments":{}})", true},
        {R"(  {"client":{"name":"a"},"tool":"whoami"} )" "\n", true},
        {R"({"client":{"name":"a","version":null},"tool":"whoami","arguments":{},"extra":1})", true},
        {R"({"client":{"name":"a"},"tool":"whoami"} {"client":{"name":"a"},"tool":"whoami"})", false},
        {R"({"client":{"name":"a"}})", false},
        {R"({"tool":"whoami"})", false},
        {R"({"client":{},"tool":"whoami"})", false},
        {R"({"client":{"name":"a","version":2},"tool":"whoami"})", false},
        {R"({"client":{"name":"a"},"tool":5})", false},
        {R"([{"client":{"name":"a"},"tool":"whoami"}])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_request(c.frame).has_value(), c.ok) << c.frame;

    auto request = parse_request(R"({"client":{"name":"a"},"tool":"get_run"})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->client.name, "a");
    EXPECT_FALSE(request->client.version);
    EXPECT_EQ(request->tool, "get_run");
    EXPECT_TRUE(request->arguments.is_null());
}

TEST(SocketPlace, IsInThePrivateRuntimeFolder) {
    RuntimeDir runtime;
    auto place = socket_place();
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(*place, (runtime.path() / ("dev.tessavel.quorvan.mcp." + std::to_string(getuid()))).string());

    // A runtime folder others can enter is not used.
    ::chmod(runtime.path().c_str(), 0755);
    place = socket_place();
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(std::filesystem::path(*place).parent_path(), "/tmp/dev.tessavel.quorvan-" + std::to_string(getuid()));
    ::chmod(runtime.path().c_str(), 0700);

    // A folder whose socket path cannot be bound is no place at all.
    auto deep = runtime.path() / std::string(100, 'd');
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

    auto first = Listener::open(*place);
    ASSERT_TRUE(first) << first.error();
    struct stat info {};
    ASSERT_EQ(::stat(place->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto second = Listener::open(*place);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another instance already listens at " + *place);

    // The first listener is untouched by the second's attempt.
    auto client = connect(*place);
    ASSERT_TRUE(client) << client.error();
    auto peer = first->accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, std::optional<int>(getpid()));
}

TEST(Connect, MissingSocketFailsAtOnce) {
    RuntimeDir runtime;
    auto started = std::chrono::steady_clock::now();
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
    ASSERT_EQ(::listen(server, 0), 0);

    // Fill the queue.
    std::vector<Connection> waiting;
    for (;;) {
        auto client = connect(place, ConnectRetry{1, std::chrono::milliseconds(1)});
        if (!client) {
            EXPECT_EQ(client.error(), "Resource temporarily unavailable");
            break;
        }
        waiting.push_back(std::move(*client));
        ASSERT_LT(waiting.size(), 10u);
    }

    auto gave_up = connect(place, ConnectRetry{3, std::chrono::milliseconds(5)});
    EXPECT_FALSE(gave_up);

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
