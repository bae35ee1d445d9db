// The real program in window mode (under the test session's display): its start-up opens
// the local connector, and a relay with nobody listening starts it.
#include <csignal>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "core/json.h"
#include "mcp/child_process.h"
#include "mcp/ipc.h"
#include "mcp/relay.h"
#include "mcp/runtime_dir.h"
#include "support/temp_home.h"

namespace tq::mcp {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Reads the program's log lines until one contains `wanted`.
bool wait_for_log(ChildProcess& program, const std::string& wanted, std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = program.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) return false;
        if (line->find(wanted) != std::string::npos) return true;
    }
    return false;
}

std::optional<pid_t> listener_pid(const std::string& place) {
    auto probe = ipc::connect(place);
    if (!probe) return std::nullopt;
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(probe->handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
    return peer.pid;
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(WindowModeConnector, ListensAtStartUp) {
    test::TempHome home;
    test::RuntimeDir runtime;
    auto place = ipc::socket_place();
    ASSERT_TRUE(place);
    ChildProcess program({test::built_program("tessavel-quorvan").string()});
    ASSERT_TRUE(wait_for_log(program, "[tessavel_quorvan_lib::mcp::host][info] mcp: local connector at " + *place));

    std::optional<pid_t> pid;
    for (int i = 0; i < 100 && !pid; ++i) {
        pid = listener_pid(*place);
        if (!pid) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(pid, std::optional<pid_t>(program.pid()));
}

// Ending the program while relays are connected: SIGTERM is an orderly exit that ends
// every connection before the objects they use go (exit status 0); SIGKILL is not. In
// both cases nothing hangs: a half-sent request sees the connection closed. (What a
// relay answers then is tested against a stand-in host.)
TEST(WindowModeConnector, EndingTheProgramWithConnectionsOpen) {
    for (int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGKILL");
        test::TempHome home;
        test::RuntimeDir runtime;
        auto place = ipc::socket_place();
        ASSERT_TRUE(place);
        ChildProcess program({test::built_program("tessavel-quorvan").string()});
        ASSERT_TRUE(wait_for_log(program, "mcp: local connector at " + *place));
        auto connect = [&] {
            for (int i = 0; i < 100; ++i) {
                if (auto connection = ipc::connect(*place)) return std::move(*connection);
                std::this_thread::sleep_for(100ms);
            }
            return ipc::Connection();
        };
        std::vector<ipc::Connection> half_sent;
        for (int i = 0; i < 3; ++i) {
            half_sent.push_back(connect());
            ASSERT_TRUE(half_sent.back().is_open());
            const std::string start = R"({"client":{"name":"Claude"},"tool":"whoami")";
            ASSERT_EQ(half_sent.back().write_some(start), Result<std::size_t>(start.size()));
        }
        std::this_thread::sleep_for(500ms);
        ::kill(program.pid(), signal_number);
        const int status = program.wait();
        if (signal_number == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (auto& connection : half_sent) {
            EXPECT_EQ(ipc::read_frame(connection), Result<std::string>("")) << "closed without an answer";
        }
    }
}

TEST(WindowModeConnector, NoPlaceIsLoggedAndTheProgramRunsOn) {
    test::TempHome home;
    test::RuntimeDir runtime;
    // A private folder whose socket path would be too long to bind.
    auto deep = runtime.path() / std::string(100, 'd');
    std::filesystem::create_directory(deep);
    ::chmod(deep.c_str(), 0700);
    test::ScopedEnv env("XDG_RUNTIME_DIR", deep.string());

    // An automation session leaves the single-instance socket out, which could not be
    // placed there either; everything else starts as usual.
    ChildProcess program({test::built_program("tessavel-quorvan").string(), "--automation"});
    ASSERT_TRUE(wait_for_log(program, "[tessavel_quorvan_lib::mcp::host][error] mcp: no place for the local connector"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(running(program.pid()));
}

// With nobody listening the relay starts the program itself (detached, in its own
// session) and carries the call to it once it listens.
TEST(RelayStartsDesktop, TheCallReachesTheStartedProgram) {
    test::TempHome home;
    test::RuntimeDir runtime;
    auto place = ipc::socket_place();
    ASSERT_TRUE(place);
    ChildProcess relay({test::built_program("tessavel-quorvan").string(), "mcp"}, runtime.path() / "relay.err");
    relay.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})" "\n");

    std::optional<pid_t> desktop;
    for (int i = 0; i < 400 && !desktop; ++i) {
        desktop = listener_pid(*place);
        if (!desktop) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(desktop) << "no desktop instance started listening";
    EXPECT_EQ(::getsid(*desktop), *desktop) << "the desktop instance leads a session of its own";

    // Without a web UI that answers, the host's own "still starting" sentence comes
    // back after its readiness wait; a web UI that takes longer is cut short by ending
    // the program, which the relay reports as a closed connection. Either way the call
    // reached the started program.
    auto line = relay.read_line(45s);
    ::kill(*desktop, SIGKILL);
    if (!line) line = relay.read_line(10s);
    ASSERT_TRUE(line);
    auto response = parse_json(*line);
    ASSERT_TRUE(response);
    std::string text = (*response)["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(text, not_ready_in_time);
    EXPECT_FALSE(text.starts_with("Tessavel Quorvan isn't running and couldn't be started")) << text;
    relay.close_input();
    EXPECT_EQ(relay.wait(), 0);
    EXPECT_EQ(relay.standard_error(), "");
}

} // namespace
} // namespace tq::mcp
