// The web UI's side of a session, played through the command surface against a real
// agent on the Agent Client Protocol SDK (tests/acp/agent.mjs), started as the
// "cursor" engine through a stand-in `cursor-agent` on the test PATH.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "acp/commands.h"
#include "lib/app.h"
#include "support/recording_events.h"
#include "support/temp_home.h"

namespace tq::acp {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bound on every wait for the agent: answers in answer_to and the exit event.
constexpr auto patience = 60s;

// The file is read whole in binary mode, so the bytes compare exactly; a missing file reads as "".
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AgentSession : public ::testing::Test {
protected:
    // Members are built in declaration order, so home exists before bin, runtime before commands
    // and commands before app. PATH puts bin first, where SetUp places the launcher script.
    AgentSession()
        : bin(home.path() / "bin"),
          path("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"),
          commands(runtime),
          app(commands, events, shell, runtime) {}

    void SetUp() override {
        fs::create_directories(bin);
        // The temporary stream closes the script before its permissions are set. TQ_SOURCE_DIR is
        // spliced in as a string literal, and "$@" passes the launcher's arguments on to node.
        std::ofstream(bin / "cursor-agent") << "#!/bin/sh\nexec node \"" TQ_SOURCE_DIR "/tests/acp/agent.mjs\" \"$@\"\n";
        // owner_all makes the script executable for the owner only.
        fs::permissions(bin / "cursor-agent", fs::perms::owner_all);
        // Canonical paths keep the paths the test sends equal to the resolved forms the host
        // compares against, even when the temp directory sits behind a link.
        folder = fs::canonical(home.path()) / "project";
        outside = fs::canonical(home.path()) / "elsewhere";
        fs::create_directories(folder / "docs");
        fs::create_directories(outside);
        std::ofstream(folder / "docs" / "notes.txt") << "first\nsecond\n";
        std::ofstream(outside / "secret.txt") << "secret";
        // "linked" leads out of the session folder, so a write through it must be refused.
        fs::create_directory_symlink(outside, folder / "linked");
        // Commands are registered only after the folders and launcher exist.
        acp::register_commands(app);
    }
    // Running the exit hooks ends any agent a test left running.
    void TearDown() override { app.run_exit_hooks(); }

    // Blocks until the reply callback fires, whichever thread calls it.
    Result<Json> invoke(const std::string& name, Json args) {
        std::promise<Result<Json>> answer;
        lib::Call call;
        call.command = name;
        call.args = std::move(args);
        // The callback refers to the local promise, which stays alive because get() waits for
        // set_value.
        commands.invoke(std::move(call), lib::Reply([&](Result<Json> outcome) { answer.set_value(std::move(outcome)); }));
        return answer.get_future().get();
    }

    std::vector<Json> messages() {
        std::vector<Json> out;
        for (const auto& event : events.named("acp://message")) out.push_back(event.payload["message"]);
        return out;
    }

    // Waits for the agent's answer to the request with this id.
    Json answer_to(int id) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& message : messages()) {
                // A matching id without a method is a response; the agent's own requests to the
                // host carry a method.
                if (message.is_object() && message.contains("id") && message["id"] == id && !message.contains("method")) {
                    return message;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        // On timeout the test is marked failed and null is returned, so send yields "null".
        ADD_FAILURE() << "no answer to request " << id;
        return Json();
    }

    // The answer comes back as text and callers parse it again; a failed acp_send is recorded
    // without stopping the test.
    std::string send(const std::string& handle, int id, const std::string& method, Json params) {
        auto sent = invoke("acp_send", Json{{"handle", handle},
                                            {"message", {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}}});
        EXPECT_TRUE(sent) << sent.error();
        return dump_json(answer_to(id));
    }

    test::TempHome home;
    fs::path bin;
    test::ScopedEnv path;
    test::RecordingEvents events;
    test::FakeShell shell;
    lib::Runtime runtime;
    lib::Commands commands;
    lib::App app;
    fs::path folder;
    fs::path outside;
};

TEST_F(AgentSession, HandshakePromptAndFileRequestsThroughTheHost) {
    auto engines = invoke("acp_engines", Json::object());
    ASSERT_TRUE(engines) << engines.error();
    // The engine list's third entry must be this engine, found installed through the launcher on
    // PATH.
    EXPECT_EQ((*engines)[2], (Json{{"id", "cursor"}, {"label", "Cursor"}, {"installed", true}, {"launchable", true}}));

    auto started = invoke("acp_start", Json{{"engine", "cursor"}, {"cwd", folder.string()}});
    ASSERT_TRUE(started) << started.error();
    std::string handle = *started;

    // Both fs capabilities are declared, and the answer must echo protocol version 1.
    Json init = Json::parse(send(handle, 1, "initialize",
                                 {{"protocolVersion", 1},
                                  {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}}}}));
    EXPECT_EQ(init["result"]["protocolVersion"], 1);
    Json created = Json::parse(send(handle, 2, "session/new", {{"cwd", folder.string()}, {"mcpServers", Json::array()}}));
    std::string session = created["result"]["sessionId"];
    ASSERT_FALSE(session.empty());

    // Each line is one command to the test agent: a read inside, a write into a new subfolder, an
    // empty write, a read outside, a write through the link and a relative read.
    std::string prompt = "read " + (folder / "docs" / "notes.txt").string() + "\n" +
                         "write " + (folder / "out" / "new.txt").string() + " made by the agent\n" +
                         "write-empty " + (folder / "empty.txt").string() + "\n" +
                         "read " + (outside / "secret.txt").string() + "\n" +
                         "write " + (folder / "linked" / "pwned.txt").string() + " x\n" +
                         "read docs/notes.txt\n";
    Json done = Json::parse(send(handle, 3, "session/prompt",
                                 {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", prompt}}}}}));
    EXPECT_EQ(done["result"]["stopReason"], "end_turn");

    // The agent's updates, in the order it sent them, and a notice per file request.
    std::vector<std::string> chunks;
    std::vector<bool> notices;
    for (const auto& message : messages()) {
        if (message.value("method", "") == "session/update") {
            chunks.push_back(message["params"]["update"]["content"]["text"]);
        } else if (message.value("method", "") == "_quorvan/fs") {
            notices.push_back(message["params"]["ok"]);
        }
    }
    // The last refusal is the relative "docs/notes.txt", rejected before any folder check.
    const std::vector<std::string> expected = {
        "one", "two", "three",
        "read: first\nsecond\n",
        "wrote",
        "wrote",
        "refused: outside the session folder",
        "refused: outside the session folder",
        "refused: path must be absolute, without ..",
    };
    EXPECT_EQ(chunks, expected);
    // One notice for each file request: the three inside the folder succeed, and the outside read,
    // the write through the link and the relative read are refused.
    EXPECT_EQ(notices, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_EQ(slurp(folder / "out" / "new.txt"), "made by the agent");
    EXPECT_TRUE(fs::exists(folder / "empty.txt"));
    EXPECT_EQ(fs::file_size(folder / "empty.txt"), 0u);
    // The write through the link left nothing in the outside folder.
    EXPECT_FALSE(fs::exists(outside / "pwned.txt"));

    ASSERT_TRUE(invoke("acp_stop", Json{{"handle", handle}}));
    // Exactly one exit event must arrive for the stopped agent.
    ASSERT_TRUE(events.wait_for("acp://exit", 1, patience));
    auto exit = events.named("acp://exit")[0].payload;
    EXPECT_EQ(exit["handle"], handle);
    // The exit event carries the end of the agent's stderr, which must include the test agent's
    // own output.
    EXPECT_NE(exit["stderr_tail"].get<std::string>().find("test agent"), std::string::npos);
    // After exit, sending gets the ended-session text, while stopping again still succeeds.
    EXPECT_EQ(invoke("acp_send", Json{{"handle", handle}, {"message", Json::object()}}).error(), "This session has ended.");
    EXPECT_TRUE(invoke("acp_stop", Json{{"handle", handle}}));
}

TEST_F(AgentSession, WritesAreJournalledAndUndone) {
    // Pre-existing content that undo has to restore after two agent writes.
    std::ofstream(folder / "twice.txt") << "original\n";
    auto started = invoke("acp_start", Json{{"engine", "cursor"}, {"cwd", folder.string()}});
    ASSERT_TRUE(started) << started.error();
    const std::string handle = *started;
    (void)send(handle, 1, "initialize",
               {{"protocolVersion", 1}, {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}}}});
    Json created = Json::parse(send(handle, 2, "session/new", {{"cwd", folder.string()}, {"mcpServers", Json::array()}}));
    // Four writes: a new file, notes.txt cut to "first" with no newline, and twice.txt written
    // twice.
    const std::string prompt = "write " + (folder / "out" / "new.txt").string() + " made by the agent\n" +
                               "write " + (folder / "docs" / "notes.txt").string() + " first\n" +
                               "write " + (folder / "twice.txt").string() + " one\n" +
                               "write " + (folder / "twice.txt").string() + " two\n";
    (void)send(handle, 3, "session/prompt",
               {{"sessionId", created["result"]["sessionId"]}, {"prompt", {{{"type", "text"}, {"text", prompt}}}}});

    auto changes = invoke("acp_changes", Json{{"handle", handle}});
    ASSERT_TRUE(changes) << changes.error();
    const Json& files = (*changes)["files"];
    // Both writes to twice.txt fold into one entry, leaving three files.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["path"], (folder / "out" / "new.txt").string());
    EXPECT_EQ(files[0]["created"], true);
    // Two lines replaced by one with no final newline, shown in unified diff form.
    EXPECT_EQ(files[1]["diff"], "--- " + (folder / "docs" / "notes.txt").string() + "\n+++ " + (folder / "docs" / "notes.txt").string() +
                                    "\n@@ -1,2 +1 @@\n-first\n-second\n+first\n\\ No newline at end of file\n");
    // Twice written: the diff runs from before the first write to the last.
    EXPECT_NE(files[2]["diff"].get<std::string>().find("-original\n+two"), std::string::npos) << files[2]["diff"];
    // False because the file still holds the agent's last write.
    EXPECT_EQ(files[2]["changed_since"], false);

    // With a path, only that file is undone.
    auto undone = invoke("acp_undo", Json{{"handle", handle}, {"path", (folder / "twice.txt").string()}});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(slurp(folder / "twice.txt"), "original\n");

    // The person edited a file after the agent: its undo refuses and shows the difference.
    std::ofstream(folder / "docs" / "notes.txt") << "mine\n";
    // Without a path, every remaining file is undone: the created file is removed and the file the
    // person edited is refused.
    undone = invoke("acp_undo", Json{{"handle", handle}});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["undone"], Json::array({(folder / "out" / "new.txt").string()}));
    ASSERT_EQ((*undone)["refused"].size(), 1u);
    EXPECT_EQ((*undone)["refused"][0]["reason"], (folder / "docs" / "notes.txt").string() + " changed since the agent wrote it, so it was left as it is.");
    // The refusal's diff runs from the person's current text to the text undo would have put back.
    EXPECT_NE((*undone)["refused"][0]["diff"].get<std::string>().find("-mine\n+first\n+second\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "out" / "new.txt"));
    EXPECT_EQ(slurp(folder / "docs" / "notes.txt"), "mine\n");
    // Only the refused file stays in the journal.
    EXPECT_EQ((*invoke("acp_changes", Json{{"handle", handle}}))["files"].size(), 1u);

    // Removed with the session; a handle that names no journal folder is refused.
    ASSERT_TRUE(invoke("acp_forget_changes", Json{{"handle", handle}}));
    EXPECT_EQ((*invoke("acp_changes", Json{{"handle", handle}}))["files"], Json::array());
    // A handle that looks like a path is refused as an unknown session.
    EXPECT_EQ(invoke("acp_changes", Json{{"handle", "../x"}}).error(), "unknown session");
}

// Two agents started in the same folder get distinct handles, and the exit hooks end both with one
// exit event each.
TEST_F(AgentSession, ApplicationExitEndsEveryAgent) {
    std::vector<std::string> handles;
    for (int i = 0; i < 2; ++i) {
        auto started = invoke("acp_start", Json{{"engine", "cursor"}, {"cwd", folder.string()}});
        ASSERT_TRUE(started) << started.error();
        handles.push_back(*started);
    }
    EXPECT_NE(handles[0], handles[1]);
    app.run_exit_hooks();
    auto ended = events.named("acp://exit");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_NE(ended[0].payload["handle"], ended[1].payload["handle"]);
    // A message that is merely a number still decodes, so the ended-session text is what comes
    // back.
    EXPECT_EQ(invoke("acp_send", Json{{"handle", handles[0]}, {"message", 1}}).error(), "This session has ended.");
}

// Arguments are decoded before any handle is looked up: a missing key names the key, while a null
// message counts as present, so the unknown handle "abc" gets the ended-session text.
TEST_F(AgentSession, ArgumentsAreDecodedFirst) {
    EXPECT_EQ(invoke("acp_start", Json{{"engine", "cursor"}}).error(),
              "invalid args `cwd` for command `acp_start`: command acp_start missing required key cwd");
    EXPECT_EQ(invoke("acp_send", Json{{"handle", "abc"}}).error(),
              "invalid args `message` for command `acp_send`: command acp_send missing required key message");
    EXPECT_EQ(invoke("acp_send", Json{{"handle", "abc"}, {"message", nullptr}}).error(), "This session has ended.");
}

} // namespace
} // namespace tq::acp
