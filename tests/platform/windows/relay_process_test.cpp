// The built relay (`tessavel-quorvan.exe mcp`) against a stand-in desktop instance that
// listens on the user's pipe in this test program.
#include <windows.h>

#include <gtest/gtest.h>
#include <io.h>
#include <map>
#include <thread>

#include "core/paths.h"
#include "core/process/child.h"
#include "mcp/ipc.h"

namespace tq::mcp {
namespace {

// Answers every request on the user's pipe with "<tool> from <client name>", or closes
// it unanswered.
class StandInDesktop {
public:
    enum class Answer { Text, Nothing };

    // Each setup failure is recorded as a test failure and leaves the object without a listener or
    // a thread, so the destructor's checks skip stopping and joining.
    explicit StandInDesktop(Answer answer) : m_answer(answer) {
        auto place = ipc::socket_place();
        EXPECT_TRUE(place) << place.error();
        if (!place) return;
        auto listener = ipc::Listener::open(*place);
        EXPECT_TRUE(listener) << listener.error();
        if (!listener) return;
        m_listener.emplace(std::move(*listener));
        m_thread = std::thread([this] { serve(); });
    }
    // Stopping the listener first makes the blocked accept return empty, which ends serve so that
    // the join can finish.
    ~StandInDesktop() {
        if (m_listener) m_listener->stop();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void serve() {
        for (;;) {
            auto peer = m_listener->accept();
            if (!peer) return;
            auto frame = ipc::read_frame(peer->connection);
            // A failed or empty read, or the Nothing mode, goes straight on to the next accept and
            // leaves that peer without a reply.
            if (!frame || frame->empty() || m_answer == Answer::Nothing) continue;
            auto request = ipc::parse_request(*frame);
            Json answer = Json::object();
            // A request that cannot be parsed still gets an answer, with the text unreadable and
            // isError true.
            answer["text"] = request ? request->tool + " from " + request->client.name : "unreadable";
            answer["isError"] = !request;
            answer["imagePng"] = nullptr;
            (void)ipc::write_frame(peer->connection, answer);
        }
    }

    Answer m_answer;
    std::optional<ipc::Listener> m_listener;
    std::thread m_thread;
};

// Runs the relay with these input lines and returns its responses by id once its input
// has ended and it exited.
std::map<int, Json> run_relay(const std::string& input) {
    auto folder = paths::current_executable()->parent_path();
    process::ChildCommand command;
    command.program = folder / "tessavel-quorvan.exe";
    command.arg("mcp");
    command.input = process::Stream::Pipe;
    auto relay = process::Child::spawn(command);
    EXPECT_TRUE(relay) << relay.error();
    if (!relay) return {};
    // Closing standard input after the whole write gives the relay the end of input that it runs
    // until.
    EXPECT_TRUE(process::write_all(relay->input(), input));
    relay->close_input();

    std::string output;
    char buffer[4096];
    // Standard output is read to its end before standard error, and only then is the exit code
    // collected.
    for (int got; (got = ::_read(relay->output(), buffer, sizeof(buffer))) > 0;) output.append(buffer, got);
    std::string error;
    for (int got; (got = ::_read(relay->error(), buffer, sizeof(buffer))) > 0;) error.append(buffer, got);
    auto code = relay->wait();
    EXPECT_EQ(code, Result<int>(0));
    EXPECT_EQ(error, "") << "the relay never writes to standard error";

    std::map<int, Json> responses;
    std::size_t start = 0;
    // Each line ending in a line feed is parsed. Lines without an id, as notifications would be,
    // are not kept, and a later response with the same id replaces an earlier one.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = output.substr(start, end - start);
        EXPECT_FALSE(line.ends_with('\r')) << "lines end in a bare line feed";
        auto parsed = parse_json(line);
        EXPECT_TRUE(parsed) << line;
        if (parsed && parsed->contains("id")) responses[(*parsed)["id"].get<int>()] = *parsed;
    }
    // After the loop, start sits just past the last line feed, so it equals the size only when no
    // partial line trails.
    EXPECT_EQ(start, output.size()) << "every response is a whole line";
    return responses;
}

// An initialize request with id 1, then the initialized notification, which has no id and so gets
// no response, then a tools/list request with id 2.
const std::string session_start =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"Wine tester","version":"1"}}})" "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";

TEST(RelayProcess, AnswersTheProtocolAndForwardsToolCallsOverThePipe) {
    StandInDesktop desktop(StandInDesktop::Answer::Text);
    auto responses = run_relay(session_start +
                               R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":{}}})" "\n");
    // Four input lines give three responses, since the notification gets none.
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[1]["result"]["serverInfo"]["name"], "tessavel-quorvan");
    ASSERT_TRUE(responses[2]["result"]["tools"].is_array());
    EXPECT_FALSE(responses[2]["result"]["tools"].empty());
    EXPECT_EQ(dump_json(responses[3]["result"]),
              R"({"content":[{"type":"text","text":"whoami from Wine tester"}],"isError":false})");
}

TEST(RelayProcess, ADesktopThatClosesUnansweredIsReported) {
    StandInDesktop desktop(StandInDesktop::Answer::Nothing);
    auto responses = run_relay(session_start +
                               R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":{}}})" "\n");
    // The tool call still gets a result rather than a JSON-RPC error, carrying isError true and
    // the message shown.
    ASSERT_EQ(responses.count(3), 1u);
    EXPECT_EQ(responses[3]["result"]["content"][0]["text"],
              "Tessavel Quorvan closed the connection without answering. It may have quit.");
    EXPECT_EQ(responses[3]["result"]["isError"], true);
}

} // namespace
} // namespace tq::mcp
