// The built program in relay mode (`tessavel-quorvan mcp`) against a host process that
// listens in the test's own runtime folder and answers through a stand-in web UI.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <csignal>
#include <map>
#include <sys/stat.h>

#include "core/json.h"
#include "mcp/child_process.h"
#include "mcp/runtime_dir.h"
#include "support/temp_home.h"

namespace tq::mcp {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Runs the built program in its mcp mode as a child process, writes JSON-RPC lines to its standard
// input and checks what it prints, with a separately built test host listening on the socket. Each
// test must call start_host before start_relay: the host's first line gives the socket's place,
// which m_place keeps for the client run as another user. responses files answers by id because
// tool calls may finish in any order. expect_clean_exit ends a test by requiring exit status zero
// and an empty standard error, and the runtime member gives each test its own folder.
class RelayProcess : public ::testing::Test {
protected:
    // Starts the host with the given arguments and waits until it listens.
    std::unique_ptr<ChildProcess> start_host(std::vector<std::string> args = {}) {
        // The program path goes first, so args becomes the host's whole command line with the
        // given flags after it.
        args.insert(args.begin(), test::built_program("mcp_test_host").string());
        auto host = std::make_unique<ChildProcess>(args);
        auto line = host->read_line();
        // If the first line is not "listening " plus the socket's place, the test fails here, but
        // the host is still returned.
        EXPECT_TRUE(line && line->starts_with("listening ")) << line.value_or("(nothing)");
        // 10 is the length of "listening ", so only the path is kept; on a wrong line m_place
        // stays as it was.
        if (line && line->starts_with("listening ")) m_place = line->substr(10);
        return host;
    }

    std::unique_ptr<ChildProcess> start_relay() {
        // Standard error is sent to relay.err inside this test's runtime folder.
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{test::built_program("tessavel-quorvan").string(), "mcp"}, runtime.path() / "relay.err");
    }

    // Reads `count` response lines and files them by their id.
    static std::map<int, Json> responses(ChildProcess& relay, std::size_t count) {
        std::map<int, Json> by_id;
        // Stops early when the relay's output ends, so a missing answer shows as a count mismatch
        // below.
        while (by_id.size() < count) {
            auto line = relay.read_line();
            if (!line) break;
            auto value = parse_json(*line);
            EXPECT_TRUE(value) << *line;
            // Only the result member is kept, and a repeated id overwrites its earlier entry
            // rather than counting twice.
            if (value) by_id[(*value)["id"].get<int>()] = (*value)["result"];
        }
        EXPECT_EQ(by_id.size(), count);
        return by_id;
    }

    // Builds one newline-terminated tools/call request; arguments is pasted in as raw text, so it
    // must already be valid JSON.
    static std::string call(int id, const std::string& tool, const std::string& arguments = "{}") {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
               R"(","arguments":)" + arguments + "}}\n";
    }

    static void expect_clean_exit(ChildProcess& relay) {
        int status = relay.wait();
        // A nonzero exit code and death by a signal both fail this check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(relay.standard_error(), "") << "the relay never writes to standard error";
    }

    test::RuntimeDir runtime;
    // Socket path from the last properly started host; empty until start_host reads a proper first
    // line.
    std::string m_place;
};

TEST_F(RelayProcess, ToolCallsReachTheWebUiAndComeBackAsToolResults) {
    auto host = start_host();
    auto relay = start_relay();
    // The client name sent here, Tester, is what the host echoes at the end of later tool texts.
    relay->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"Tester","version":"9"}}})" "\n");
    // The answer argument tells the host what to send back, so calls 1 and 2 check how text,
    // isError and a PNG become content items.
    relay->write(call(1, "computer_screenshot", R"({"answer":{"text":"shot","isError":false,"imagePng":"iVBOR"}})"));
    relay->write(call(2, "computer_screenshot", R"({"answer":{"text":"no","isError":true,"imagePng":"iVBOR"}})"));
    // answers 2 makes the host answer twice, and the last check of this test expects only one
    // response.
    relay->write(call(3, "whoami", R"({"answers":2})"));
    relay->write(call(4, "search", R"({"query":"q"})"));
    // Five responses: the initialize result under id 0 and one for each tool call.
    auto results = responses(*relay, 5);
    relay->close_input();
    expect_clean_exit(*relay);

    EXPECT_EQ(results[0]["serverInfo"]["version"], "0.1.61");
    EXPECT_EQ(dump_json(results[1]),
              R"({"content":[{"type":"text","text":"shot"},{"type":"image","data":"iVBOR","mimeType":"image/png"}],"isError":false})");
    // With isError true the image is dropped and only the text item remains.
    EXPECT_EQ(dump_json(results[2]), R"({"content":[{"type":"text","text":"no"}],"isError":true})");
    EXPECT_EQ(dump_json(results[3]), R"({"content":[{"type":"text","text":"whoami {\"answers\":2} from Tester"}],"isError":false})");
    EXPECT_EQ(dump_json(results[4]), R"({"content":[{"type":"text","text":"search {\"query\":\"q\"} from Tester"}],"isError":false})");
    EXPECT_FALSE(relay->read_line(100ms)) << "one response per call, even for two answers";
}

TEST_F(RelayProcess, HostsThatDoNotAnswerProperly) {
    // Each case starts a host that misbehaves in one way, and the result of the single whoami call
    // shows how the relay reports it.
    struct Case {
        std::vector<std::string> host_args;
        const char* result;
    } cases[] = {
        {{"--raw", "{}"}, R"({"content":[{"type":"text","text":"Tessavel Quorvan sent an empty answer."}],"isError":true})"},
        {{"--raw", R"({"isError":false})"},
         R"({"content":[{"type":"text","text":"Tessavel Quorvan sent an empty answer."}],"isError":false})"},
        {{"--close"},
         R"({"content":[{"type":"text","text":"Tessavel Quorvan closed the connection without answering. It may have quit."}],"isError":true})"},
    };
    // A fresh host and relay for each case, so no case sees another's connection.
    for (const auto& c : cases) {
        auto host = start_host(c.host_args);
        auto relay = start_relay();
        relay->write(call(1, "whoami"));
        auto results = responses(*relay, 1);
        relay->close_input();
        expect_clean_exit(*relay);
        EXPECT_EQ(dump_json(results[1]), c.result) << c.host_args[0];
    }
}

TEST_F(RelayProcess, CallsBeforeTheWebUiIsReadyWaitForIt) {
    // The host is told to become ready only later, so the call below arrives while it is not
    // ready.
    auto host = start_host({"--ready-after", "1000"});
    auto relay = start_relay();
    relay->write(call(1, "list_apps"));
    // The host prints "ready" before it passes on the held call, which shows the call waited
    // instead of failing.
    EXPECT_EQ(host->read_line(), "ready");
    auto event = host->read_line();
    ASSERT_TRUE(event);
    // The relay's parent, this test, is the calling program.
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    // No initialize was sent, so the client is reported under the default name with a null
    // version.
    EXPECT_EQ(*event, R"({"event":"mcp://call","payload":{"id":1,"client":{"name":"Unknown MCP client","version":null},"program":)" +
                          dump_json(Json(program)) + R"(,"tool":"list_apps","arguments":{}}})");
    auto results = responses(*relay, 1);
    EXPECT_EQ(results[1]["content"][0]["text"], "list_apps {} from Unknown MCP client");
    relay->close_input();
    expect_clean_exit(*relay);
}

TEST_F(RelayProcess, ClosingInputStillAnswersCallsInFlight) {
    auto host = start_host();
    auto relay = start_relay();
    // Both calls go out in one write and input closes right after, while the host is still
    // delaying both answers.
    relay->write(call(1, "get_run", R"({"delay_ms":500})") + call(2, "get_run", R"({"delay_ms":700})"));
    relay->close_input();
    auto results = responses(*relay, 2);
    EXPECT_EQ(results[1]["isError"], false);
    EXPECT_EQ(results[2]["isError"], false);
    expect_clean_exit(*relay);
}

// The desktop end killed while calls wait for the web UI: each waiting call gets the
// relay's sentence at once, and the relay goes on with later lines.
TEST_F(RelayProcess, AHostKilledMidCallIsReportedAndTheRelayGoesOn) {
    auto host = start_host();
    auto relay = start_relay();
    relay->write(call(1, "get_run", R"({"silent":true})") + call(2, "whoami", R"({"silent":true})"));
    for (int seen = 0; seen < 2;) {
        auto line = host->read_line();
        ASSERT_TRUE(line) << "the calls never reached the host";
        if (line->find(R"("event":"mcp://call")") != std::string::npos) ++seen;
    }
    ::kill(host->pid(), SIGKILL);
    // Reaps the killed host before the relay's responses are read.
    host->wait();
    auto results = responses(*relay, 2);
    for (int id : {1, 2}) {
        EXPECT_EQ(dump_json(results[id]),
                  R"({"content":[{"type":"text","text":"Tessavel Quorvan closed the connection without answering. It may have quit."}],"isError":true})");
    }
    // A ping after the failures shows the relay still reads and answers its input.
    relay->write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
    EXPECT_EQ(relay->read_line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    relay->close_input();
    expect_clean_exit(*relay);
}

// Another user's process gets nothing from the socket: it cannot reach it, and were the
// folder open to it, the listener closes its connection unanswered.
TEST_F(RelayProcess, AnotherUserGetsNoAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    auto host = start_host();
    EXPECT_EQ(host->read_line(), "ready");
    // A request in the host's own socket format, sent straight to the socket with no relay in
    // between.
    std::string line = R"({"client":{"name":"x"},"tool":"whoami","arguments":{}})";
    auto as_nobody = [&] {
        // setpriv runs the host binary in client mode as uid and gid 65534 with no extra groups,
        // so it reaches the socket as a different user.
        ChildProcess client({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             test::built_program("mcp_test_host").string(), "--client", m_place, line});
        auto answer = client.read_line();
        client.wait();
        return answer.value_or("(nothing)");
    };
    EXPECT_EQ(as_nobody(), "error: Permission denied");

    ::chmod(runtime.path().c_str(), 0711);
    ::chmod(m_place.c_str(), 0666);
    // Closed unanswered: the peer sees either the end of the stream or, when its request
    // was still unread at the close, a reset. Neither carries an answer.
    EXPECT_THAT(as_nobody(), ::testing::AnyOf("answer: ", "error: Connection reset by peer"));
    ::chmod(m_place.c_str(), 0600);
    ::chmod(runtime.path().c_str(), 0700);
    EXPECT_FALSE(host->read_line(200ms)) << "no call reached the web UI";
}

} // namespace
} // namespace tq::mcp
