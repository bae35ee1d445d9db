/*
 * Exercises the in-app MCP host end to end through the real socket and the real command surface.
 * The HostTest fixture opens a listener at the socket place, wraps it in a LocalConnector and
 * registers the host's commands on a lib::Commands. Tests send request lines as a relay would, and
 * play the web UI by invoking mcp_ready and mcp_result. Calls the host emits are read back in
 * order with next_call, and the id each one carries is what answer must pass back. The tests cover
 * readiness gating, id numbering, first-answer-wins, unreadable requests, time-outs, a thousand
 * concurrent connections and shutdown ending every connection thread.
 */
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <unistd.h>
#include <future>
#include <random>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "lib/commands.h"
#include "lib/runtime.h"
#include "mcp/commands.h"
#include "mcp/host.h"
#include "mcp/ipc.h"
#include "support/process_counts.h"
#include "support/recording_events.h"
#include "mcp/runtime_dir.h"
#include "support/temp_home.h"

namespace tq::mcp {
namespace {

using namespace std::chrono_literals;

// A host listening in a private runtime folder, reached through the real socket and the
// real command surface, with its waits made short.
class HostTest : public ::testing::Test {
protected:
    // The waits are short so that tests reaching a time-out finish quickly; tests needing other
    // waits call start again.
    void SetUp() override { start(HostWaits{2s, 10ms, 2s}); }

    // The old connector is reset first so its listener gives up the socket place before
    // Listener::open runs again, since ipc_test shows a second listener at a live place is
    // refused. A fresh Host is made too, so call ids start again at 1.
    void start(HostWaits waits) {
        m_connector.reset();
        host = std::make_shared<Host>(events, waits);
        commands = std::make_unique<lib::Commands>(runtime);
        add_host_commands(*commands, host);
        // runtime_dir is constructed before SetUp runs, so socket_place resolves inside this
        // test's private folder.
        auto place = ipc::socket_place();
        ASSERT_TRUE(place) << place.error();
        auto listener = ipc::Listener::open(*place);
        ASSERT_TRUE(listener) << listener.error();
        m_connector = std::make_unique<LocalConnector>(host, std::move(*listener));
    }

    // Ends the connection threads while host, commands and events still exist.
    void TearDown() override { m_connector.reset(); }

    // Closes the local connector as the application's exit does.
    void close_connector() { m_connector.reset(); }
    // Only valid while a connector exists, that is, between start and close_connector.
    [[nodiscard]] const std::string& place() const { return m_connector->place(); }

    // Sends one request line (raw text) and returns the answer frame, asynchronously.
    std::future<Result<std::string>> send(std::string line) {
        // The place is copied into the task rather than read from m_connector later, so a call in
        // flight survives the connector being closed or restarted.
        return std::async(std::launch::async, [place = m_connector->place(), line = std::move(line)]() -> Result<std::string> {
            auto connection = ipc::connect(place);
            if (!connection) return fail(connection.error());
            std::string_view rest(line);
            while (!rest.empty()) {
                auto sent = connection->write_some(rest);
                if (!sent) return fail(sent.error());
                rest.remove_prefix(*sent);
            }
            // Done writing; the answer can still be read.
            ::shutdown(connection->handle(), SHUT_WR);
            // An empty frame here means the host closed the connection without answering.
            return ipc::read_frame(*connection);
        });
    }

    std::future<Result<std::string>> call(const std::string& tool, Json arguments = Json::object()) {
        return send(dump_json(ipc::request_line(Client{"Claude", "1.0"}, tool, arguments)) + "\n");
    }

    // Commands::invoke replies through a callback; the promise turns that into a blocking result.
    // Capturing done by reference is sound only because get() waits until the reply has run.
    Result<Json> invoke(const std::string& command, Json args = Json::object()) {
        std::promise<Result<Json>> done;
        lib::Call call;
        call.command = command;
        call.args = std::move(args);
        commands->invoke(std::move(call),
                         lib::Reply([&](Result<Json> outcome) { done.set_value(std::move(outcome)); }));
        return done.get_future().get();
    }

    // m_seen counts the call events already consumed. Each call waits for one more and returns it,
    // so after two calls m_seen is 2 and calls[1] is returned. On time-out the expectation fails
    // and null Json is returned so the test can carry on.
    Json next_call() {
        EXPECT_TRUE(events.wait_for(call_event, ++m_seen, 5s));
        auto calls = events.named(call_event);
        return calls.size() >= m_seen ? calls[m_seen - 1].payload : Json();
    }

    // Sends exactly the four keys mcp_result decodes; image defaults to null, meaning no picture.
    Result<Json> answer(std::uint64_t id, const std::string& text, bool is_error, Json image = nullptr) {
        Json args = {{"id", id}, {"text", text}, {"isError", is_error}, {"imagePng", image}};
        return invoke("mcp_result", args);
    }

    test::RuntimeDir runtime_dir;
    test::RecordingEvents events;
    lib::Runtime runtime{2};
    std::shared_ptr<Host> host;
    std::unique_ptr<lib::Commands> commands;

private:
    // Declared last, so even without TearDown it is destroyed before the host and commands it
    // uses.
    std::unique_ptr<LocalConnector> m_connector;
    std::size_t m_seen = 0;
};

// A failed read or an unparsable frame records a failed expectation and yields null instead of
// throwing.
Json parsed(const Result<std::string>& frame) {
    EXPECT_TRUE(frame) << (frame ? "" : frame.error());
    if (!frame) return nullptr;
    auto value = parse_json(*frame);
    EXPECT_TRUE(value) << *frame;
    return value ? *value : Json();
}

// The host's own error answer carries no imagePng member, unlike a web UI answer, which always has
// imagePng even when null.
std::string own_line(const char* text) { return dump_json(Json{{"text", text}, {"isError", true}}) + "\n"; }

TEST_F(HostTest, CallWaitsForTheWebUiThenCarriesItsAnswer) {
    auto pending = call("get_run", {{"run_id", "r1"}});
    // Gives the host time to emit if it wrongly would; the call must be held until mcp_ready.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events.named(call_event).empty()) << "emitted before the web UI was ready";
    ASSERT_TRUE(invoke("mcp_ready"));

    Json payload = next_call();
    // The caller here is this test, so the calling program is whatever started it.
    std::string program = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe").string();
    EXPECT_EQ(dump_json(payload), R"({"id":1,"client":{"name":"Claude","version":"1.0"},"program":)" + dump_json(Json(program)) +
                                      R"(,"tool":"get_run","arguments":{"run_id":"r1"}})");
    // mcp_result replies with null Json on success.
    EXPECT_EQ(answer(1, "run r1 finished", false), Result<Json>(Json()));
    EXPECT_EQ(pending.get(), Result<std::string>(R"({"text":"run r1 finished","isError":false,"imagePng":null})" "\n"));
    // An answered call leaves the pending table.
    EXPECT_EQ(host->pending(), 0u);
}

TEST_F(HostTest, PicturesTravelOnlyWithSuccessfulAnswers) {
    ASSERT_TRUE(invoke("mcp_ready"));
    struct Case {
        bool is_error;
        Json image;
        Json expected;
    } cases[] = {
        {false, "iVBOR", "iVBOR"},
        {true, "iVBOR", nullptr},
        {false, "", nullptr},
        {false, nullptr, nullptr},
    };
    // Each round waits for its own call event before answering, so ids run 1 to 4.
    for (const auto& c : cases) {
        auto pending = call("computer_screenshot");
        auto id = next_call()["id"].get<std::uint64_t>();
        ASSERT_TRUE(answer(id, "shot", c.is_error, c.image));
        Json line = parsed(pending.get());
        EXPECT_EQ(line["imagePng"], c.expected) << dump_json(c.image);
        EXPECT_EQ(line["isError"], c.is_error);
    }
}

TEST_F(HostTest, IdsCountUpAndOnlyTheFirstAnswerCounts) {
    ASSERT_TRUE(invoke("mcp_ready"));
    auto first = call("whoami");
    EXPECT_EQ(next_call()["id"], 1);
    auto second = call("list_apps");
    EXPECT_EQ(next_call()["id"], 2);

    ASSERT_TRUE(answer(2, "apps", false));
    // Duplicate answers and unknown ids both succeed silently.
    ASSERT_TRUE(answer(2, "apps again", true)) << "a second answer is ignored, not refused";
    ASSERT_TRUE(answer(99, "never issued", false));
    ASSERT_TRUE(answer(1, "me", false));
    // The first answer wins, and answering id 2 before id 1 still reaches the right connection.
    EXPECT_EQ(parsed(second.get())["text"], "apps");
    EXPECT_EQ(parsed(first.get())["text"], "me");
    EXPECT_EQ(host->pending(), 0u);
}

TEST_F(HostTest, UnreadableRequestsAreAnsweredWithoutAnEvent) {
    ASSERT_TRUE(invoke("mcp_ready"));
    // Arguments nested 100,000 deep; the host is expected to answer this as unreadable, like the
    // other lines.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string lines[] = {
        R"({"client":{"name":"a"},"arguments":{}})" "\n",
        R"({"client":{"name":"a"},"tool":"whoami","arguments":{"a":)" + deep + "}}\n",
        R"({"client":{"name":"a"},"tool":"whoami"} {"client":{"name":"a"},"tool":"whoami"})" "\n",
        "", // connects and closes without a word
    };
    for (const auto& line : lines) {
        // The substr keeps a failure message to the first 80 characters of a very long line.
        EXPECT_EQ(send(line).get(), Result<std::string>(own_line(unreadable_request))) << line.substr(0, 80);
    }
    // A framing violation ends the exchange without an answer.
    EXPECT_EQ(send("{\"a\":\"\xC3\x28\"}\n").get(), Result<std::string>(""));
    // None of these requests reached the web UI.
    EXPECT_TRUE(events.named(call_event).empty());
}

TEST_F(HostTest, GivesUpWaitingWithItsOwnSentences) {
    // Restarts with 150 ms waits so that both give-up paths are reached quickly.
    start(HostWaits{150ms, 10ms, 150ms});
    EXPECT_EQ(call("whoami").get(), Result<std::string>(own_line(still_starting)));
    EXPECT_TRUE(events.named(call_event).empty());

    ASSERT_TRUE(invoke("mcp_ready"));
    // After mcp_ready, nothing answers here, because the recording events never reply, so the call
    // times out.
    EXPECT_EQ(call("whoami").get(), Result<std::string>(own_line(no_answer_in_time)));
    // A timed-out call is removed from the table, so the late answer below succeeds but delivers
    // nothing.
    EXPECT_EQ(host->pending(), 0u);
    // The late answer finds nothing to deliver to.
    ASSERT_TRUE(answer(next_call()["id"].get<std::uint64_t>(), "late", false));
}

// Polls every 20 ms. The predicate is checked before the deadline, so a condition that holds at
// the last moment still counts.
template <typename Predicate>
bool eventually(Predicate&& done, std::chrono::seconds patience = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// write_some may accept only part of the bytes, so this loops; it stops at the first error.
Result<void> write_all(ipc::Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        auto sent = connection.write_some(bytes);
        if (!sent) return fail(sent.error());
        bytes.remove_prefix(*sent);
    }
    return {};
}

// A thousand calls at once, some of whose relays go away before writing, right after
// writing or while their call waits: every relay that stays gets its own answer, and
// afterwards no connection and no thread is left.
TEST_F(HostTest, AThousandConcurrentCallsWithRelaysThatGoAway) {
    // Long waits, so that no call among the thousand times out while all of them wait together.
    start(HostWaits{60s, 10ms, 300s});
    ASSERT_TRUE(invoke("mcp_ready"));
    // The baseline is taken with the accept thread already running, so the final comparison checks
    // only connection threads and descriptors.
    const auto before = test::ProcessCounts::now();

    enum class Relay { LeavesBeforeWriting, LeavesAfterWriting, LeavesWhileWaiting, Stays };
    // The seed is traced so that a failing mix of relays can be reproduced.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int calls = 1000;
    std::vector<Relay> relays(calls);
    std::vector<ipc::Connection> connections(calls);
    std::size_t writers = 0;
    for (int n = 0; n < calls; ++n) {
        // Rolls 0, 1 and 2 each pick one way of leaving, about one call in ten each; the other
        // seven in ten stay.
        const int roll = static_cast<int>(random() % 10);
        relays[n] = roll == 0 ? Relay::LeavesBeforeWriting
                    : roll == 1 ? Relay::LeavesAfterWriting
                    : roll == 2 ? Relay::LeavesWhileWaiting
                                : Relay::Stays;
        auto connection = ipc::connect(place());
        ASSERT_TRUE(connection) << "call " << n << ": " << connection.error();
        connections[n] = std::move(*connection);
        if (relays[n] == Relay::LeavesBeforeWriting) {
            connections[n].close();
            continue;
        }
        // writers also counts relays that close right after writing; the test expects their calls
        // to reach the web UI all the same.
        ++writers;
        const auto line = dump_json(ipc::request_line(Client{"Claude", "1.0"}, "get_run", {{"n", n}})) + "\n";
        ASSERT_TRUE(write_all(connections[n], line)) << "call " << n;
        if (relays[n] == Relay::LeavesAfterWriting) connections[n].close();
    }
    // Every call that was written reaches the web UI and waits there at the same time. A
    // call is in the table a moment before its event goes out: wait for both.
    ASSERT_TRUE(eventually([&] { return host->pending() == writers && events.named(call_event).size() == writers; }))
        << host->pending() << " of " << writers << " calls are waiting, "
        << events.named(call_event).size() << " have reached the web UI";
    for (int n = 0; n < calls; ++n) {
        if (relays[n] == Relay::LeavesWhileWaiting) connections[n].close();
    }

    // The events are taken only after all have arrived, then shuffled so answers go out in an
    // order unrelated to ids.
    auto waiting = events.named(call_event);
    ASSERT_EQ(waiting.size(), writers);
    std::shuffle(waiting.begin(), waiting.end(), random);
    for (const auto& event : waiting) {
        const auto n = event.payload["arguments"]["n"].get<int>();
        // The answer text embeds n, so an answer delivered to the wrong connection fails the check
        // below.
        ASSERT_TRUE(answer(event.payload["id"].get<std::uint64_t>(), "run " + std::to_string(n), false));
    }
    for (int n = 0; n < calls; ++n) {
        if (relays[n] != Relay::Stays) continue;
        auto frame = ipc::read_frame(connections[n]);
        EXPECT_EQ(parsed(frame)["text"], "run " + std::to_string(n)) << "call " << n;
        connections[n].close();
    }
    // Every call was answered or abandoned, so the table is empty.
    EXPECT_EQ(host->pending(), 0u);
    // Connection threads end on their own after answering, hence the polling rather than a single
    // check.
    EXPECT_TRUE(eventually([&] { return test::ProcessCounts::now() == before; }))
        << "before: " << before << ", after: " << test::ProcessCounts::now();
}

// Closing the connector at exit ends every connection's thread, whatever it waits for:
// a request that never comes, the web UI's answer, or a relay that does not read.
TEST_F(HostTest, ClosingTheConnectorEndsEveryConnection) {
    // Waits of ten minutes, so only closing the connector can end these connections.
    start(HostWaits{600s, 10ms, 600s});
    ASSERT_TRUE(invoke("mcp_ready"));
    const auto before = test::ProcessCounts::now();

    // Connects and never sends, so its thread waits for a request.
    auto silent = ipc::connect(place());
    ASSERT_TRUE(silent);
    auto waiting = call("whoami");
    next_call();
    // A relay that asks for a picture and never reads it.
    auto not_reading = ipc::connect(place());
    ASSERT_TRUE(not_reading);
    const auto line = dump_json(ipc::request_line(Client{"Claude", "1.0"}, "computer_screenshot", Json::object())) + "\n";
    ASSERT_TRUE(write_all(*not_reading, line));
    const auto id = next_call()["id"].get<std::uint64_t>();
    // The 8 MiB picture is far larger than a socket buffer usually holds, so writing the answer
    // stalls while the relay does not read.
    ASSERT_TRUE(answer(id, "shot", false, std::string(8 * 1024 * 1024, 'A')));
    std::this_thread::sleep_for(200ms);
    // More threads than at the start shows the connection threads are still running.
    EXPECT_GT(test::ProcessCounts::now().threads, before.threads);

    // Closing runs on another thread so that a hang shows as a failed wait instead of stopping the
    // test.
    auto closing = std::async(std::launch::async, [&] { close_connector(); });
    ASSERT_EQ(closing.wait_for(60s), std::future_status::ready) << "a connection thread holds the exit";
    closing.get();
    EXPECT_EQ(waiting.get(), Result<std::string>("")) << "the relay sees the connection closed";
    // The accept thread has ended too.
    EXPECT_TRUE(eventually([&] { return test::ProcessCounts::now().threads == before.threads - 1; }, 10s))
        << "before: " << before << ", after: " << test::ProcessCounts::now();
}

TEST_F(HostTest, CommandsDecodeTheirArguments) {
    // Decoding errors name the offending key and the reason.
    EXPECT_EQ(invoke("mcp_result", {{"text", "t"}, {"isError", false}}),
              Result<Json>(fail("invalid args `id` for command `mcp_result`: command mcp_result missing required key id")));
    EXPECT_EQ(invoke("mcp_result", {{"id", 1}, {"text", "t"}, {"isError", "no"}}),
              Result<Json>(fail("invalid args `isError` for command `mcp_result`: invalid type: a string, expected a boolean")));
    // A well-formed answer for an id never issued is accepted.
    EXPECT_TRUE(invoke("mcp_result", {{"id", 1}, {"text", "t"}, {"isError", false}}));

    auto executable = invoke("mcp_executable");
    ASSERT_TRUE(executable);
    // mcp_executable reports this process's own executable, which /proc/self/exe resolves to on
    // Linux.
    EXPECT_EQ(std::filesystem::path(executable->get<std::string>()), std::filesystem::read_symlink("/proc/self/exe"));
}

} // namespace
} // namespace tq::mcp
