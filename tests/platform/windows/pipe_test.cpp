// The named pipe between relay and desktop instance, on a real pipe under the system
// (Wine in this build's test run).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "mcp/ipc.h"
#include "platform/windows/mcp_pipe.h"
#include "platform/windows/wide.h"
#include "platform/windows/wine.h"

namespace tq::mcp::ipc {
namespace {

using namespace std::chrono_literals;

// A pipe name of this test alone, so that it never meets a real desktop instance.
std::string test_pipe_name(const char* purpose) {
    return "\\\\.\\pipe\\tq-test-" + std::string(purpose) + "-" + std::to_string(GetCurrentProcessId());
}

TEST(PipeName, FromTheUsersSid) {
    auto sid = user_sid_text();
    ASSERT_TRUE(sid) << sid.error();
    EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
    auto place = socket_place();
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(*place, "\\\\.\\pipe\\dev.tessavel.quorvan.mcp." + *sid);
    EXPECT_EQ(pipe_security_descriptor(*sid), "D:P(A;;GA;;;" + *sid + ")");
}

// The listener's instances carry the protected DACL that admits the user alone.
TEST(PipeName, InstancesCarryTheUserOnlyDacl) {
    auto sid = user_sid_text();
    ASSERT_TRUE(sid);
    std::string name = test_pipe_name("dacl");
    auto listener = Listener::open(name);
    ASSERT_TRUE(listener) << listener.error();
    // A client that may read the pipe's security, which the relay never asks for.
    std::wstring wide_name(name.begin(), name.end());
    HANDLE client = CreateFileW(wide_name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    Connection owned(client);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD read = GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                 nullptr, &descriptor);
    ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    LPWSTR ace_sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &ace_sid));
    EXPECT_EQ(std::wstring(ace_sid), std::wstring(sid->begin(), sid->end()));
    LocalFree(ace_sid);
    LocalFree(descriptor);
}

// One request line from the relay, one answer line back, and the caller's process id.
TEST(Pipe, OneExchangeEachWayWithTheCallersPid) {
    std::string name = test_pipe_name("exchange");
    auto listener = Listener::open(name);
    ASSERT_TRUE(listener) << listener.error();

    std::optional<int> caller;
    Result<Request> request = fail("nothing read");
    std::thread desktop([&] {
        auto peer = listener->accept();
        if (!peer) return;
        caller = peer->pid;
        auto frame = read_frame(peer->connection);
        if (frame) request = parse_request(*frame);
        Json answer = Json::object();
        answer["text"] = "pong";
        answer["isError"] = false;
        answer["imagePng"] = nullptr;
        (void)write_frame(peer->connection, answer);
    });

    auto relay = connect(name);
    ASSERT_TRUE(relay) << relay.error();
    ASSERT_TRUE(write_frame(*relay, request_line(Client{"Wine", "8"}, "whoami", Json::object())));
    auto answer = read_frame(*relay);
    desktop.join();

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "{\"text\":\"pong\",\"isError\":false,\"imagePng\":null}\n");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->client.name, "Wine");
    EXPECT_EQ(request->tool, "whoami");
    EXPECT_EQ(caller, std::optional<int>(static_cast<int>(GetCurrentProcessId())));
}

// The first instance claims the name: a second desktop instance cannot listen, and the
// first one keeps serving.
TEST(Pipe, SecondListenerIsRefused) {
    std::string name = test_pipe_name("second");
    auto first = Listener::open(name);
    ASSERT_TRUE(first) << first.error();
    auto second = Listener::open(name);
    if (test::under_wine()) {
        EXPECT_TRUE(second) << "Wine now enforces FILE_FLAG_FIRST_PIPE_INSTANCE: the README's blind spot can go";
        // The second instance goes again at once, so that the client below can only
        // reach the first.
        if (second) second = fail("refused");
    } else {
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), windows::error_text(ERROR_ACCESS_DENIED));
    }

    std::thread desktop([&] { (void)first->accept(); });
    auto client = connect(name);
    EXPECT_TRUE(client) << client.error();
    desktop.join();
}

// While the only instance is taken and the next not yet made, callers hear "busy" and
// retry; without retries left they get the system's text.
TEST(Pipe, BusyCallersRetry) {
    std::string name = test_pipe_name("busy");
    auto listener = Listener::open(name);
    ASSERT_TRUE(listener) << listener.error();
    std::atomic<bool> let_second_in{false};
    std::thread desktop([&] {
        auto first = listener->accept();
        while (!let_second_in.load()) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        auto second = listener->accept();
    });

    auto first = connect(name);
    ASSERT_TRUE(first) << first.error();
    auto impatient = connect(name, ConnectRetry{1, 1ms});
    ASSERT_FALSE(impatient);
    EXPECT_EQ(impatient.error(), windows::error_text(ERROR_PIPE_BUSY));
    let_second_in.store(true);
    auto patient = connect(name, ConnectRetry{40, 50ms});
    EXPECT_TRUE(patient) << patient.error();
    desktop.join();
}

TEST(Pipe, MissingPipeFailsAtOnce) {
    auto missing = connect(test_pipe_name("nobody"), ConnectRetry{20, 1s});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), windows::error_text(ERROR_FILE_NOT_FOUND));
}

TEST(Pipe, StopWakesTheWaitingListener) {
    std::string name = test_pipe_name("stop");
    auto listener = Listener::open(name);
    ASSERT_TRUE(listener) << listener.error();
    Result<Peer> accepted = fail("not yet");
    std::thread desktop([&] { accepted = listener->accept(); });
    std::this_thread::sleep_for(50ms);
    listener->stop();
    desktop.join();
    EXPECT_FALSE(accepted);
}

// Connects as soon as the listener has an instance waiting: between two clients there is
// none, and the name is then missing rather than busy.
Result<Connection> connect_soon(const std::string& name) {
    Result<Connection> relay = fail("not tried");
    for (int attempt = 0; attempt < 5000; ++attempt) {
        relay = connect(name, ConnectRetry{1, 0ms});
        if (relay) break;
        std::this_thread::sleep_for(1ms);
    }
    return relay;
}

// A stop that comes while the listener serves one client after another ends its accept
// loop, wherever in accept() it finds it: before the flag is read, between making the
// next instance and waiting on it, or in the wait. Each round lets the loop go into
// accept() again after its last client has gone, and stops it after a pause that grows
// over the rounds.
TEST(Pipe, StopDuringABusyAcceptLoopEndsIt) {
    for (int round = 0; round < 60; ++round) {
        std::string name = test_pipe_name(("busy-stop-" + std::to_string(round)).c_str());
        auto listener = Listener::open(name);
        ASSERT_TRUE(listener) << listener.error();
        // The loop starts its n-th accept() once `allowed` reaches n.
        std::atomic<int> allowed{0};
        std::atomic<int> returned{0};
        std::promise<void> ended;
        auto served = ended.get_future();
        std::thread desktop([&] {
            for (int n = 1;; ++n) {
                while (allowed.load() < n) std::this_thread::yield();
                const bool accepted = listener->accept().has_value();
                returned.store(n);
                if (!accepted) break;
            }
            ended.set_value();
        });

        const int relays = 1 + round % 3;
        for (int i = 1; i <= relays; ++i) {
            allowed.store(i);
            // Connected until it has been accepted, so that it is never dropped as gone.
            auto relay = connect_soon(name);
            EXPECT_TRUE(relay) << "round " << round << ": " << relay.error();
            const auto limit = std::chrono::steady_clock::now() + 30s;
            while (relay && returned.load() < i && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        }
        allowed.store(relays + 1);
        const auto pause = std::chrono::microseconds(round * 5);
        for (auto until = std::chrono::steady_clock::now() + pause; std::chrono::steady_clock::now() < until;) {
        }
        listener->stop();

        const bool ended_in_time = served.wait_for(30s) == std::future_status::ready;
        // Let a loop that missed the stop go, so that the test can end and say so.
        while (served.wait_for(10ms) != std::future_status::ready) (void)connect(name, ConnectRetry{1, 0ms});
        desktop.join();
        ASSERT_TRUE(ended_in_time) << "round " << round << ": the accept loop missed the stop";
        // Every later accept fails at once.
        EXPECT_FALSE(listener->accept());
    }
}

} // namespace
} // namespace tq::mcp::ipc
