// What the running instance reads from its second-launch socket, over a real socket pair.
#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/linux/single_instance.h"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    int reader = -1;
    int writer = -1;
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            reader = ends[0];
            writer = ends[1];
        }
    }
    ~SocketPair() {
        ::close(reader);
        close_writer();
    }
    void close_writer() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
};

std::optional<Launch> read_sent(const std::string& bytes) {
    SocketPair pair;
    EXPECT_EQ(::send(pair.writer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    pair.close_writer();
    return read_launch(pair.reader, 10s);
}

TEST(SecondLaunch, WhatTheInstanceTakes) {
    struct Case {
        const char* name;
        std::string sent;
        std::optional<std::vector<std::string>> arguments; // nothing: refused
        std::string working_dir;
    } cases[] = {
        {"a launch as a second start sends it", R"({"args":["tq","tessavel-quorvan://open/run/42"],"cwd":"/home/a"})" "\n",
         std::vector<std::string>{"tq", "tessavel-quorvan://open/run/42"}, "/home/a"},
        {"without a folder", R"({"args":[]})" "\n", std::vector<std::string>{}, ""},
        {"a folder that is not text is left out", R"({"args":["tq"],"cwd":7})" "\n", std::vector<std::string>{"tq"}, ""},
        {"only the first line counts", "{\"args\":[\"tq\"]}\n{\"args\":[\"other\"]}\n", std::vector<std::string>{"tq"}, ""},
        {"no line feed before the end", R"({"args":["tq"]})", std::nullopt, ""},
        {"an argument that is not text", R"({"args":["tq",1]})" "\n", std::nullopt, ""},
        {"no arguments", R"({"cwd":"/"})" "\n", std::nullopt, ""},
        {"not an object", R"(["tq"])" "\n", std::nullopt, ""},
        {"not JSON", "tq --background\n", std::nullopt, ""},
        {"a line longer than a launch may be", R"({"args":[")" + std::string(2 * 1024 * 1024, 'a') + "\"]}\n",
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // The long line does not fit the socket's buffer: a writer of its own sends it.
        std::optional<Launch> launch;
        if (c.sent.size() > 64 * 1024) {
            SocketPair pair;
            std::thread writer([&] {
                std::string_view rest = c.sent;
                while (!rest.empty()) {
                    const ssize_t sent = ::send(pair.writer, rest.data(), rest.size(), MSG_NOSIGNAL);
                    if (sent <= 0) break;
                    rest.remove_prefix(static_cast<std::size_t>(sent));
                }
                ::shutdown(pair.writer, SHUT_WR);
            });
            launch = read_launch(pair.reader, 30s);
            ::shutdown(pair.reader, SHUT_RDWR);
            writer.join();
        } else {
            launch = read_sent(c.sent);
        }
        ASSERT_EQ(launch.has_value(), c.arguments.has_value()) << c.name;
        if (!launch) continue;
        EXPECT_EQ(launch->arguments, *c.arguments) << c.name;
        EXPECT_EQ(launch->working_dir, c.working_dir) << c.name;
    }
}

TEST(SecondLaunch, WhatASecondStartSendsIsReadBackWhole) {
    const Launch sent{{"tessavel-quorvan", "caf\xc3\xa9 \"quoted\"\n", std::string("nul\0inside", 10)}, "/tmp/a b"};
    auto read = read_sent(launch_line(sent));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->arguments, sent.arguments);
    EXPECT_EQ(read->working_dir, sent.working_dir);
}

// The time limit is for the whole line: a peer that sends a byte now and then, and never
// ends its line, cannot hold the instance's one serving thread.
TEST(SecondLaunch, ATricklingPeerIsGivenUpOnAtTheLimit) {
    SocketPair pair;
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done.load()) {
            if (::send(pair.writer, "{", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_FALSE(read_launch(pair.reader, 500ms).has_value());
    done.store(true);
    trickle.join();
}

} // namespace
} // namespace tq::platform
