/*
 * Runs the relay inside the test process: RelayRun starts it on a thread with pipes for its
 * standard streams, and DesktopStandIn opens a real listener in the test's runtime folder backed
 * by AnsweringUi, which answers each emitted call through Host::deliver on its own thread.
 * setup_with makes the relay connect through ipc::socket_place and launch through FakeLauncher,
 * which counts launches and lets a test decide each launch's outcome. A test writes request lines,
 * then finish closes input, joins the relay and returns its output as lines, compared with lines
 * built by text_response. The ToolResult test checks tool_result alone on answer frames.
 */
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "mcp/host.h"
#include "mcp/ipc.h"
#include "mcp/relay.h"
#include "mcp/runtime_dir.h"

namespace tq::mcp {
namespace {

using namespace std::chrono_literals;

// Stands in for the web UI: answers every call at once (or after a delay) with a text
// naming the tool and its arguments.
class AnsweringUi final : public lib::Events {
public:
    explicit AnsweringUi(std::chrono::milliseconds delay = 0ms) : m_delay(delay) {}
    void attach(std::shared_ptr<Host> host) { m_host = std::move(host); }
    // The event name is ignored; every payload is taken as a call carrying id, tool and arguments.
    void emit(std::string_view, const Json& payload) override {
        auto id = payload["id"].get<std::uint64_t>();
        std::string text = payload["tool"].get<std::string>() + " " + dump_json(payload["arguments"]);
        // Answers on a detached thread so emit returns at once; the lambda holds its own copy of
        // the shared host pointer, so the host lives until it has delivered.
        std::thread([host = m_host, id, text, delay = m_delay] {
            std::this_thread::sleep_for(delay);
            // Every answer is delivered with isError false and no image.
            host->deliver(id, text, false, std::nullopt);
        }).detach();
    }

private:
    std::chrono::milliseconds m_delay;
    std::shared_ptr<Host> m_host;
};

// A desktop instance in this process: a ready host with a stand-in web UI, listening in
// the test's runtime folder.
struct DesktopStandIn {
    // ui is declared before connector, so it is built first and can be given to the Host; attach
    // then hands it the Host, which exists only afterwards.
    explicit DesktopStandIn(std::chrono::milliseconds delay = 0ms) : ui(delay) {
        auto host = std::make_shared<Host>(ui);
        ui.attach(host);
        // Ready from the start, so calls are not held waiting for the UI.
        host->set_ready();
        // Listens where the relay's connect function looks, since both take the place from
        // ipc::socket_place.
        auto listener = ipc::Listener::open(*ipc::socket_place());
        EXPECT_TRUE(listener) << listener.error();
        connector = std::make_unique<LocalConnector>(host, std::move(*listener));
    }
    AnsweringUi ui;
    std::unique_ptr<LocalConnector> connector;
};

// A relay running on a thread of this test, its standard streams replaced by pipes.
class RelayRun {
public:
    explicit RelayRun(RelaySetup setup) {
        int input[2];
        int output[2];
        // O_CLOEXEC keeps these pipe ends out of any program started during the test.
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        m_input = input[1];
        setup.input = input[0];
        setup.output = output[1];
        // The relay's own ends are kept so finish can close them after the relay thread ends; the
        // reader sees end of file only once output[1] is closed.
        m_relay_ends[0] = input[0];
        m_relay_ends[1] = output[1];
        // Drains output as it comes so the relay never blocks on a full pipe; m_output is read
        // only after this thread is joined.
        m_reader = std::thread([this, fd = output[0]] {
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) m_output.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
        });
        // setup is moved into the thread, and m_finished turns true once run returns.
        m_relay = std::thread([this, setup = std::move(setup)]() mutable {
            Relay relay(std::move(setup));
            relay.run();
            m_finished.store(true);
        });
    }

    ~RelayRun() {
        // Finishes a run the test left open, since destroying a joinable std::thread ends the
        // program.
        if (m_relay.joinable()) finish();
    }

    void write(std::string_view text) {
        while (!text.empty()) {
            ssize_t written = ::write(m_input, text.data(), text.size());
            // Stops at the first failed write and leaves the rest unsent.
            if (written <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    // Closes the relay's input and returns everything it wrote, line by line, once it
    // has ended.
    std::vector<std::string> finish() {
        // Closing the write end gives the relay end of input, which is what lets run return.
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
        // The relay is joined first so its output end stays open until it has written everything;
        // closing that end then ends the reader.
        m_relay.join();
        ::close(m_relay_ends[0]);
        ::close(m_relay_ends[1]);
        m_reader.join();
        std::vector<std::string> lines;
        std::istringstream in(m_output);
        // Splits on newlines, dropping them; a last line without a newline is still kept.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    [[nodiscard]] bool finished() const { return m_finished.load(); }

private:
    int m_input = -1;
    int m_relay_ends[2] = {-1, -1};
    std::string m_output;
    std::atomic<bool> m_finished{false};
    std::thread m_reader;
    std::thread m_relay;
};

// Builds one newline-terminated tools/call request with arguments pasted in as raw JSON text.
std::string tools_call(int id, const std::string& tool, const std::string& arguments = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}\n";
}

// Builds the exact line the relay should print for a text-only tool result, using the same
// success_response and dump_json so member order matches.
std::string text_response(int id, const std::string& text, bool is_error) {
    Json item = {{"type", "text"}, {"text", text}};
    Json result = Json::object();
    result["content"] = Json::array({item});
    result["isError"] = is_error;
    return dump_json(success_response(id, result));
}

struct FakeLauncher {
    std::atomic<int> launches{0};
    // By default every launch succeeds.
    std::function<Result<void>()> on_launch = [] { return Result<void>(); };
    std::function<Result<void>()> launcher() {
        return [this]() -> Result<void> {
            // The count goes up before on_launch runs, so on_launch sees its own launch already
            // counted.
            ++launches;
            return on_launch();
        };
    }
};

RelaySetup setup_with(FakeLauncher& launcher, std::chrono::milliseconds start_wait = 5s) {
    RelaySetup setup;
    // The place is looked up on every connect attempt, so a listener that appears after the relay
    // started is still found.
    setup.connect = []() -> Result<ipc::Connection> {
        auto place = ipc::socket_place();
        // A missing place fails the connect the same way a refused connection would.
        if (!place) return fail(place.error());
        return ipc::connect(*place);
    };
    setup.launch = launcher.launcher();
    setup.start_wait = start_wait;
    setup.start_poll = 20ms;
    return setup;
}

TEST(Relay, SimultaneousFirstCallsStartTheDesktopOnce) {
    test::RuntimeDir runtime;
    std::unique_ptr<DesktopStandIn> desktop;
    std::thread starting;
    FakeLauncher launcher;
    // The launch returns at once while the desktop appears 200 ms later on another thread, so all
    // three calls first find nothing listening.
    launcher.on_launch = [&]() -> Result<void> {
        starting = std::thread([&] {
            std::this_thread::sleep_for(200ms);
            desktop = std::make_unique<DesktopStandIn>();
        });
        return {};
    };
    RelayRun relay(setup_with(launcher));
    relay.write(tools_call(1, "whoami") + tools_call(2, "list_apps") + tools_call(3, "search", R"({"query":"q"})"));
    auto lines = relay.finish();
    starting.join();

    // Three calls arriving together still lead to a single launch.
    EXPECT_EQ(launcher.launches.load(), 1);
    // Sorted because the three answers may come back in any order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{text_response(1, "whoami {}", false), text_response(2, "list_apps {}", false),
                                                text_response(3, R"(search {"query":"q"})", false)}));
}

TEST(Relay, StartFailuresAndSlowStarts) {
    test::RuntimeDir runtime;
    FakeLauncher launcher;
    launcher.on_launch = [&]() -> Result<void> {
        // launches already counts the current launch here, so only the first launch fails.
        if (launcher.launches == 1) return fail("Permission denied");
        return {};
    };
    // The start wait is cut to 150 ms and no desktop ever appears, so the second call's successful
    // launch still ends in the not-ready answer.
    RelayRun relay(setup_with(launcher, 150ms));
    relay.write(tools_call(1, "whoami"));
    // Gives call 1 time to fail before call 2 arrives, so call 2 starts a launch of its own.
    std::this_thread::sleep_for(100ms);
    // The failed start is tried again by the next call, which then waits in vain.
    relay.write(tools_call(2, "whoami"));
    auto lines = relay.finish();
    EXPECT_EQ(launcher.launches.load(), 2);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         text_response(1, "Tessavel Quorvan isn't running and couldn't be started (Permission denied). "
                                          "Open it and try again.", true),
                         text_response(2, not_ready_in_time, true)}));
}

TEST(Relay, InputLinesAndTheirLimits) {
    test::RuntimeDir runtime;
    FakeLauncher launcher;
    RelayRun relay(setup_with(launcher));
    // A line of only spaces and tabs produces no output at all.
    relay.write("   \t \n");
    // A batch: the ping gets its answer and the notification gets none.
    relay.write("[{\"id\":1,\"method\":\"ping\"},{\"method\":\"notifications/initialized\"}]\n");
    // Five million bytes of padding, refused as too large with a null id.
    std::string huge = "{\"id\":2,\"method\":\"ping\",\"pad\":\"" + std::string(5'000'000, 'x') + "\"}\n";
    std::thread writer([&] {
        relay.write(huge);
        // Valid JSON, but nested far deeper than any message: refused before anything
        // copies it.
        relay.write(R"({"id":21,"method":"tools/call","params":{"name":"whoami","arguments":{"a":)" +
                    std::string(100'000, '[') + std::string(100'000, ']') + "}}}\n");
        // Spaces around the message and a trailing carriage return are accepted, so id 3 is
        // answered.
        relay.write("  {\"id\":3,\"method\":\"ping\"}  \r\n");
        // The bytes after the quote are not valid UTF-8; from here on nothing is answered, id 5
        // included.
        relay.write("{\"id\":4,\"method\":\"ping\",\"bad\":\"\xC3\x28\"}\n");
        relay.write("{\"id\":5,\"method\":\"ping\"}\n");
    });
    writer.join();
    auto lines = relay.finish();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"result":{}})",
                         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Message too large"}})",
                         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
                         R"({"jsonrpc":"2.0","id":3,"result":{}})",
                     })) << "a line that is not UTF-8 ends the relay";
    // No call here reached the desktop, the refused id 21 included, so nothing was launched.
    EXPECT_EQ(launcher.launches.load(), 0);
}

TEST(Relay, ClosedInputStillWaitsForCallsInFlight) {
    test::RuntimeDir runtime;
    // Each answer comes 300 ms after its call.
    DesktopStandIn desktop(300ms);
    FakeLauncher launcher;
    RelayRun relay(setup_with(launcher));
    relay.write(tools_call(7, "get_run", R"({"run_id":"a"})") + "{\"id\":8,\"method\":\"ping\"}\n" +
                tools_call(9, "get_decision", R"({"decision_id":"d"})"));
    // finish closes input right after the writes, before either delayed answer can arrive.
    auto lines = relay.finish();
    // Three lines: the ping answer first, then the two tool results in either order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":8,"result":{}})") << "local answers do not wait for tool calls";
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines[1], text_response(7, R"(get_run {"run_id":"a"})", false));
    EXPECT_EQ(lines[2], text_response(9, R"(get_decision {"decision_id":"d"})", false));
}

TEST(ToolResult, FromTheAnswerLine) {
    // The cases show that an image is kept only when isError is false, a missing or non-string
    // text gives the empty-answer sentence, a missing or non-boolean isError counts as an error,
    // and an empty, cut off or failed frame gives the closed-connection sentence.
    struct Case {
        Result<std::string> frame;
        const char* result;
    } cases[] = {
        {R"({"text":"shot","isError":false,"imagePng":"iVBOR"})" "\n",
         R"({"content":[{"type":"text","text":"shot"},{"type":"image","data":"iVBOR","mimeType":"image/png"}],"isError":false})"},
        {R"({"text":"refused","isError":true,"imagePng":"iVBOR"})",
         R"({"content":[{"type":"text","text":"refused"}],"isError":true})"},
        {R"({"text":"","isError":false,"imagePng":""})", R"({"content":[{"type":"text","text":""}],"isError":false})"},
        {R"({"imagePng":"iVBOR"})",
         R"({"content":[{"type":"text","text":"Tessavel Quorvan sent an empty answer."}],"isError":true})"},
        {R"({"text":5,"isError":false})",
         R"({"content":[{"type":"text","text":"Tessavel Quorvan sent an empty answer."}],"isError":false})"},
        {R"(["text"])", R"({"content":[{"type":"text","text":"Tessavel Quorvan sent an empty answer."}],"isError":true})"},
        {R"({"text":"ok","isError":"no"})", R"({"content":[{"type":"text","text":"ok"}],"isError":true})"},
        {"", R"({"content":[{"type":"text","text":"Tessavel Quorvan closed the connection without answering. It may have quit."}],"isError":true})"},
        {R"({"text":"cut)",
         R"({"content":[{"type":"text","text":"Tessavel Quorvan closed the connection without answering. It may have quit."}],"isError":true})"},
        {fail("message too large"),
         R"({"content":[{"type":"text","text":"Tessavel Quorvan closed the connection without answering. It may have quit."}],"isError":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_json(tool_result(c.frame)), c.result) << (c.frame ? *c.frame : c.frame.error());
}

} // namespace
} // namespace tq::mcp
