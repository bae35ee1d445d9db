#include "acp/sessions.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "support/recording_events.h"
#include "support/temp_home.h"

namespace tq::acp {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be busy; nothing here waits this long when things work.
constexpr auto patience = 30s;

void write_script(const fs::path& path, std::string_view body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The process's state letter from /proc, or nothing when it is gone.
std::optional<char> process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

bool running(int pid) {
    auto state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

int process_group(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    char state;
    int parent, group;
    rest >> state >> parent >> group;
    return group;
}

template <typename Predicate>
bool eventually(Predicate&& done) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Stand-in agents: shell scripts in a folder that is the whole tool search path apart
// from the system folders their commands come from.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        bin = test::make_temp_dir("tq-acp-bin-");
        folder = fs::canonical(test::make_temp_dir("tq-acp-work-"));
        search = {bin, "/usr/bin", "/bin"};
        sessions = AgentSessions::create(events, [this] { return search; });
    }
    void TearDown() override {
        sessions->stop_all();
        fs::remove_all(bin);
        fs::remove_all(folder);
    }

    void cursor_agent(std::string_view body) { write_script(bin / "cursor-agent", body); }

    std::string start() {
        auto handle = sessions->start("cursor", folder.string());
        EXPECT_TRUE(handle) << handle.error();
        return handle.value_or("");
    }

    std::vector<Json> messages(const std::string& handle) {
        std::vector<Json> out;
        for (const auto& event : events.named("acp://message")) {
            if (event.payload["handle"] == handle) out.push_back(event.payload["message"]);
        }
        return out;
    }
    std::vector<Json> exits(const std::string& handle) {
        std::vector<Json> out;
        for (const auto& event : events.named("acp://exit")) {
            if (event.payload["handle"] == handle) out.push_back(event.payload);
        }
        return out;
    }
    Json wait_exit(const std::string& handle) {
        EXPECT_TRUE(eventually([&] { return !exits(handle).empty(); }));
        auto all = exits(handle);
        return all.empty() ? Json() : all.front();
    }

    test::RecordingEvents events;
    fs::path bin;
    fs::path folder;
    std::vector<fs::path> search;
    std::shared_ptr<AgentSessions> sessions;
};

TEST_F(Sessions, EnginesReportWhatTheLookupFinds) {
    write_script(bin / "npx", "exit 0");
    search = {bin};
    Json expected = Json::parse(R"([
        {"id":"claude-code","label":"Claude Code","installed":false,"launchable":true},
        {"id":"codex","label":"Codex","installed":false,"launchable":true},
        {"id":"cursor","label":"Cursor","installed":false,"launchable":false}])");
    EXPECT_EQ(sessions->engines(), expected);

    write_script(bin / "claude", "exit 0");
    write_script(bin / "cursor-agent", "exit 0");
    expected[0]["installed"] = true;
    expected[2]["installed"] = true;
    expected[2]["launchable"] = true;
    EXPECT_EQ(sessions->engines(), expected);
}

TEST_F(Sessions, StartRefusesBeforeRunningAnything) {
    cursor_agent("touch started; exit 0");
    std::ofstream(folder / "file.txt") << "x";
    search = {bin};
    struct Case {
        std::string engine;
        fs::path cwd;
        std::string error;
    };
    const Case cases[] = {
        {"nope", folder / "missing", "Unknown engine"},
        {"cursor", folder / "missing", "That folder doesn't exist."},
        {"cursor", folder / "file.txt", "Choose a folder, not a file."},
        {"codex", folder, "npx isn't installed on this computer."},
        {"claude-code", folder, "npx isn't installed on this computer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine + " " + c.cwd.string());
        auto handle = sessions->start(c.engine, c.cwd.string());
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error(), c.error);
    }
    EXPECT_EQ(sessions->count(), 0u);
    EXPECT_FALSE(fs::exists(folder / "started"));
}

TEST_F(Sessions, StartsTheEngineProgramWithItsArgumentsFolderAndPath) {
    // Claude Code needs only npx to start; whether `claude` is there is the web UI's
    // question.
    write_script(bin / "npx", R"(printf '{"args":"%s","cwd":"%s","path":"%s","mark":"%s"}\n' "$*" "$PWD" "$PATH" "$TQ_ACP_MARK")");
    test::ScopedEnv mark("TQ_ACP_MARK", "inherited");
    test::ScopedEnv path("PATH", "/nowhere");
    fs::create_directories(folder / "sub");
    auto handle = sessions->start("claude-code", (folder / "sub" / ".." / "sub").string());
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_TRUE(std::regex_match(*handle, std::regex("[0-9a-f]{24}")));
    wait_exit(*handle);
    auto said = messages(*handle);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["args"], "-y @agentclientprotocol/claude-agent-acp@0.89.1");
    EXPECT_EQ(said[0]["cwd"], (folder / "sub").string());
    EXPECT_EQ(said[0]["path"], bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(said[0]["mark"], "inherited");
}

TEST_F(Sessions, RelaysMessagesAndAnswersFileRequests) {
    std::ofstream(folder / "hello.txt") << "hi there";
    // Prints a few values, then echoes every line it receives: a file request sent
    // through it comes back from the agent, and so does the host's answer.
    cursor_agent(R"(printf '[1,2]\n42\nnot json\n\n{"jsonrpc":"2.0","method":"note"}\r\n'
while read -r line; do printf '%s\n' "$line"; done)");
    std::string handle = start();

    Json ping = Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"b":1,"a":[true,null]}})");
    ASSERT_TRUE(sessions->send(handle, ping));
    Json read = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "fs/read_text_file"},
                 {"params", {{"path", (folder / "hello.txt").string()}}}};
    ASSERT_TRUE(sessions->send(handle, read));
    ASSERT_TRUE(eventually([&] { return messages(handle).size() >= 6; }));

    auto said = messages(handle);
    ASSERT_EQ(said.size(), 6u);
    EXPECT_EQ(said[0], Json::parse("[1,2]"));
    EXPECT_EQ(said[1], Json(42));
    EXPECT_EQ(said[2], Json::parse(R"({"jsonrpc":"2.0","method":"note"})"));
    EXPECT_EQ(dump_json(said[3]), dump_json(ping));
    EXPECT_EQ(said[4], (Json{{"jsonrpc", "2.0"}, {"method", "_quorvan/fs"}, {"params", {{"request", read}, {"ok", true}}}}));
    EXPECT_EQ(said[5], (Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", {{"content", "hi there"}}}}));

    sessions->stop(handle);
    Json exit = wait_exit(handle);
    EXPECT_TRUE(exit["code"].is_null());
    auto sent = sessions->send(handle, ping);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "This session has ended.");
    sessions->stop(handle); // a stopped handle is fine
    sessions->stop_all();
    EXPECT_EQ(exits(handle).size(), 1u);
}

TEST_F(Sessions, AnAgentEndingByItselfReportsCodeAndErrorTail) {
    cursor_agent(R"(i=1; while [ $i -le 25 ]; do echo "err $i" >&2; i=$((i+1)); done
s=; i=0; while [ $i -lt 450 ]; do s="${s}é"; i=$((i+1)); done; printf '%s\r\n' "$s" >&2
printf 'last words' >&2
exit 3)");
    std::string handle = start();
    Json exit = wait_exit(handle);
    EXPECT_EQ(exit["code"], 3);

    std::string expected;
    for (int i = 8; i <= 25; ++i) expected += "err " + std::to_string(i) + "\n";
    for (int i = 0; i < 400; ++i) expected += "é";
    expected += "\nlast words";
    EXPECT_EQ(exit["stderr_tail"], expected);
    EXPECT_EQ(Json(exit).size(), 3u);
    EXPECT_EQ(sessions->count(), 0u);
    EXPECT_EQ(sessions->send(handle, Json::object()).error(), "This session has ended.");
}

// Tools run servers and shells in a session of their own, and daemons leave their
// parent behind: stopping the agent ends them all, as the program's exit does.
TEST_F(Sessions, StopEndsTheAgentAndEverythingItStarted) {
    cursor_agent(R"sh(sleep 1000 &
child=$!
setsid sleep 1000 &
own=$!
setsid sh -c 'sleep 1000 & echo $! > "$0"' "$PWD/daemon.pid"
printf '{"child":%d,"own":%d,"daemon":%s,"agent":%d}\n' $child $own "$(cat daemon.pid)" $$
wait)sh");
    for (bool at_exit : {false, true}) {
        std::string handle = start();
        ASSERT_TRUE(eventually([&] { return !messages(handle).empty(); }));
        Json said = messages(handle)[0];
        int agent = said["agent"];
        EXPECT_EQ(process_group(said["child"]), agent);
        EXPECT_NE(process_group(said["own"]), agent);
        EXPECT_NE(process_group(said["daemon"]), agent);

        if (at_exit) sessions->stop_all();
        else sessions->stop(handle);
        EXPECT_FALSE(running(agent));
        for (const char* which : {"child", "own", "daemon"}) {
            EXPECT_TRUE(eventually([&] { return !running(said[which]); })) << which << (at_exit ? " at exit" : " at stop");
        }
        wait_exit(handle);
        EXPECT_EQ(exits(handle).size(), 1u);
    }
}

TEST_F(Sessions, FloodsAndBytesThatAreNotTextKeepDraining) {
    // A megabyte of binary on standard error while messages flow, then a long binary
    // line on standard output, valid JSON nested a hundred thousand levels deep and a
    // valid message longer than any line is read: none may stall the agent or end the
    // relay, and the last two are dropped.
    static_assert(max_agent_line_bytes < 34'000'000);
    cursor_agent(R"(head -c 1000000 /dev/urandom >&2 &
i=0; while [ $i -lt 100 ]; do printf '{"n":%d}\n' $i; i=$((i+1)); done
printf 'x'; head -c 300000 /dev/urandom | tr -d '\n'; printf '\n'
printf '\377\376\n'
printf '{"deep":'; head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']'; printf '}\n'
printf '{"long":"'; head -c 34000000 /dev/zero | tr '\0' 'x'; printf '"}\n'
wait
printf '{"last":true}\n')");
    std::string handle = start();
    Json exit = wait_exit(handle);
    EXPECT_EQ(exit["code"], 0);
    auto said = messages(handle);
    ASSERT_EQ(said.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(said[i]["n"], i);
    EXPECT_EQ(said[100]["last"], true);
    EXPECT_FALSE(exit["stderr_tail"].get<std::string>().empty());
}

TEST_F(Sessions, AnAgentThatDoesNotReadItsInputBlocksNeitherRelayNorCommands) {
    // Asks for a file far larger than a pipe holds, then keeps writing without ever
    // reading its input again.
    std::ofstream(folder / "big.txt") << std::string(2'000'000, 'a');
    cursor_agent(R"(printf '{"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{"path":"%s/big.txt"}}\n' "$PWD"
i=0; while [ $i -lt 50 ]; do printf '{"n":%d}\n' $i; i=$((i+1)); done
printf '{"done":true}\n'
exec sleep 1000)");
    std::string handle = start();
    auto done = [&] {
        auto said = messages(handle);
        return !said.empty() && said.back() == Json{{"done", true}};
    };
    EXPECT_TRUE(eventually(done)) << "the relay is stuck writing the answer";

    auto sending = std::async(std::launch::async, [&] { return sessions->send(handle, Json{{"big", std::string(200'000, 'b')}}); });
    bool answered = sending.wait_for(patience) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a command waits for the agent to read";
    sessions->stop(handle); // also lets a blocked writer go
    if (answered) {
        EXPECT_TRUE(sending.get());
    }
    wait_exit(handle);
}

// Memory this process holds, in bytes: its resident set, or under AddressSanitizer the
// heap's live bytes, since there freed memory waits in a quarantine of up to 256 MiB and
// stays resident.
std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
#endif
}

// Agents that try to hold the relay: each still has its later messages relayed, the
// host's memory stays bounded, and stopping the agent ends the session.
TEST_F(Sessions, HostileAgentsNeitherStallTheRelayNorGrowIt) {
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"asks to read a FIFO",
         R"(mkfifo "$PWD/pipe"
printf '{"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{"path":"%s/pipe"}}\n' "$PWD"
printf '{"after":true}\n'
exec sleep 1000)"},
        {"writes a line that never ends",
         R"(printf '{"before":true}\n'
head -c 200000000 /dev/zero | tr '\0' x
printf '\n{"after":true}\n'
head -c 200000000 /dev/zero | tr '\0' x
exec sleep 1000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cursor_agent(c.script);
        const std::size_t before = held_bytes();
        std::string handle = start();
        EXPECT_TRUE(eventually([&] {
            for (const auto& message : messages(handle)) {
                if (message.contains("after")) return true;
            }
            return false;
        })) << "a later message never came";
        EXPECT_LT(held_bytes(), before + 100 * 1024 * 1024) << "the relay kept what it was sent";
        sessions->stop(handle);
        wait_exit(handle);
        std::filesystem::remove(folder / "pipe");
    }
}

TEST_F(Sessions, TwoStartsAreTwoAgentsAndExitEndsBoth) {
    cursor_agent(R"(printf '{"pid":%d}\n' $$; exec sleep 1000)");
    std::string first = start();
    std::string second = start();
    EXPECT_NE(first, second);
    ASSERT_TRUE(eventually([&] { return !messages(first).empty() && !messages(second).empty(); }));
    int first_pid = messages(first)[0]["pid"];
    int second_pid = messages(second)[0]["pid"];
    EXPECT_NE(first_pid, second_pid);
    EXPECT_EQ(sessions->count(), 2u);

    sessions->stop_all();
    EXPECT_EQ(sessions->count(), 0u);
    EXPECT_FALSE(running(first_pid));
    EXPECT_FALSE(running(second_pid));
    EXPECT_EQ(exits(first).size(), 1u);
    EXPECT_EQ(exits(second).size(), 1u);
}

} // namespace
} // namespace tq::acp
