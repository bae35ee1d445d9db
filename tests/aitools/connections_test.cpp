/*
 * Tests the aitools layer, which finds five AI tools' configuration files, classifies this app's
 * "tessavel" entry in each, and previews, applies, records and restores connect and disconnect
 * edits. Each test gets a fresh temporary home from the Connections fixture and an aitools::Setup
 * that names the executable path, the folders searched for programs and two timing values. Most
 * tests call status, preview and apply directly; some go through the registered commands so that
 * argument decoding and the preview's file_digest check are exercised too. A preview returns a
 * digest of the file it read, and an apply given that digest refuses when the file has changed
 * since. Beyond the edit itself, the tests check backups beside the file, temporary files cleaned
 * up after failures, symlinks followed, a route through the claude program with a fallback to
 * editing the file, and a version history capped at history_versions entries.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <set>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "aitools/catalogue.h"
#include "aitools/commands.h"
#include "aitools/config_writer.h"
#include "aitools/connect.h"
#include "aitools/history.h"
#include "aitools/unified_diff.h"
#include "lib/app.h"
#include "core/json.h"
#include "support/child_program.h"
#include "support/command_harness.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace tq::aitools {
namespace {

namespace fs = std::filesystem;

// The executable path used by every Setup here; an entry counts as connected only when its command
// equals this exactly and its arguments start with "mcp".
const std::string exe = "/opt/tq/tessavel-quorvan";

// Reads the whole file as bytes; a missing file opens as a failed stream, so the result is an
// empty string rather than an error.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates parent folders first, so a test can place a configuration anywhere in a fresh home;
// binary mode keeps "\n" unchanged so reads compare byte for byte.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Wraps one entry in the two-space-indented layout the "cursor" configuration uses, so refusal
// tests can compare the file byte for byte against what they wrote.
std::string cursor_file(const std::string& entry) { return "{\n  \"mcpServers\": {\n    \"tessavel\": " + entry + "\n  }\n}\n"; }

// A file that even the superuser cannot change, for as long as the object lives.
class Immutable {
public:
    // ok() is true only when chattr exits 0; its error output is discarded, so a missing chattr or
    // missing privilege just leaves the flag false for the test to skip on.
    explicit Immutable(fs::path path) : m_path(std::move(path)) {
        m_ok = std::system(("chattr +i '" + m_path.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~Immutable() {
        // Clears the flag only when it was set, so the temporary home can be deleted afterwards.
        if (m_ok) (void)std::system(("chattr -i '" + m_path.string() + "'").c_str());
    }
    [[nodiscard]] bool ok() const { return m_ok; }

private:
    fs::path m_path;
    bool m_ok = false;
};

// Members are initialised in declaration order: bin is built from home, and setup from bin, so
// moving these lines would read unset values.
class Connections : public testing::Test {
protected:
    test::TempHome home;
    // The space in "my bin" makes any command line built from this path need quoting, which
    // ClaudeCliRoute checks.
    fs::path bin = home.path() / "my bin";
    // Tests copy or edit this Setup (history_root, executable) before calling; each call takes it
    // as given.
    aitools::Setup setup{exe, {bin}, std::chrono::milliseconds(400), std::chrono::milliseconds(10)};

    fs::path cursor_config() const { return home.path() / ".cursor" / "mcp.json"; }
    fs::path claude_config() const { return home.path() / ".claude.json"; }

    // A stand-in Claude CLI that records its arguments and then runs `body`.
    void install_claude(const std::string& body) {
        // The script appends its arguments as one line to claude.log and then runs body; owner_all
        // makes it executable, and bin being in setup's search folders is what lets it be found.
        fs::create_directories(bin);
        const auto script = bin / "claude";
        write(script, "#!/bin/sh\necho \"$@\" >> '" + (home.path() / "claude.log").string() + "'\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    // One line per call in call order, so tests can tell that the remove ran before the add.
    std::string claude_log() const { return read(home.path() / "claude.log"); }

    // Looks a tool up by id in a fresh status(); EXPECT rather than ASSERT because this returns a
    // value, and a missing id yields a null Json so chained lookups fail as comparisons.
    Json status_of(std::string_view id) {
        auto all = status(setup);
        EXPECT_TRUE(all.has_value());
        for (const auto& one : *all) {
            if (one["id"] == id) return one;
        }
        return nullptr;
    }
};

// With an empty home every tool is absent with found null; comparing the serialised vscode object
// fixes member order and shows every optional member present as null and dropped false.
TEST_F(Connections, NothingInstalledGivesFiveAbsentTools) {
    auto all = status(setup);
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 5u);
    const char* ids[] = {"claude-code", "claude-desktop", "cursor", "codex", "vscode"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ((*all)[i]["id"], ids[i]);
        EXPECT_EQ((*all)[i]["link"], "absent");
        EXPECT_TRUE((*all)[i]["found"].is_null());
    }
    EXPECT_EQ(dump_json((*all)[4]), "{\"id\":\"vscode\",\"name\":\"VS Code\",\"found\":null,\"config_path\":\"" +
                                        (home.path() / ".config/Code/User/mcp.json").string() +
                                        "\",\"link\":\"absent\",\"command\":null,\"problem\":null,\"dropped\":false}");
    EXPECT_EQ((*all)[3]["config_path"], (home.path() / ".codex/config.toml").string());
}

// The three steps trace which evidence found reports: the ~/.claude folder alone, then the file in
// the overriding folder ahead of it, then the claude program in bin ahead of both.
TEST_F(Connections, ClaudeConfigDirMovesTheFileAndTheEvidence) {
    const auto elsewhere = home.path() / "claude-dir";
    test::ScopedEnv override_dir("CLAUDE_CONFIG_DIR", elsewhere.string());
    EXPECT_EQ(status_of("claude-code")["config_path"], (elsewhere / ".claude.json").string());
    fs::create_directories(home.path() / ".claude");
    EXPECT_EQ(status_of("claude-code")["found"], (home.path() / ".claude").string());
    write(elsewhere / ".claude.json", "{}");
    EXPECT_EQ(status_of("claude-code")["found"], (elsewhere / ".claude.json").string());
    install_claude("exit 0");
    EXPECT_EQ(status_of("claude-code")["found"], (bin / "claude").string());
}

// Connected needs the exact command and a first argument "mcp"; a non-string extra argument is
// tolerated but "--x" or an extra "url" key makes the entry foreign.
TEST_F(Connections, ClassifiesEntries) {
    struct Case {
        std::string entry;
        std::string link;
    } cases[] = {
        {R"({"command": "/opt/tq/tessavel-quorvan", "args": ["mcp"]})", "connected"},
        {R"({"command": "/opt/tq/tessavel-quorvan", "args": ["mcp", 5]})", "connected"},
        {R"({"command": "/opt/tq/tessavel-quorvan", "args": ["mcp", "--x"]})", "foreign"},
        {R"({"command": "/opt/tq/tessavel-quorvan", "args": ["mcp"], "url": "http://x"})", "foreign"},
        {R"({"command": "/home/a/Apps/tessavel-quorvan", "args": ["mcp"]})", "other_copy"},
        {R"({"command": "/OPT/TQ/tessavel-quorvan", "args": ["mcp"]})", "other_copy"},
        {R"({"command": "/opt/tq/Tessavel-Quorvan", "args": ["mcp"]})", "foreign"},
        {R"({"args": ["mcp"]})", "foreign"},
        {R"("tessavel-quorvan")", "foreign"},
    };
    for (const auto& c : cases) {
        write(cursor_config(), cursor_file(c.entry));
        const Json cursor = status_of("cursor");
        EXPECT_EQ(cursor["link"], c.link) << c.entry;
        // found stays the .cursor folder whatever the entry holds, since the folder's existence is
        // the evidence.
        EXPECT_EQ(cursor["found"], (home.path() / ".cursor").string());
    }
    // command is reported only for an other_copy entry; the loop ended on a foreign one, so it is
    // null until the next write.
    EXPECT_EQ(status_of("cursor")["command"], nullptr);
    write(cursor_config(), cursor_file(R"({"command": "/home/a/Apps/tessavel-quorvan", "args": ["mcp"]})"));
    EXPECT_EQ(status_of("cursor")["command"], "/home/a/Apps/tessavel-quorvan");

    // A top-level array or a whitespace-only file has no entry to find, so it counts as absent
    // rather than unreadable.
    write(cursor_config(), "[{\"mcpServers\": {}}]");
    EXPECT_EQ(status_of("cursor")["link"], "absent");
    write(cursor_config(), "  \n");
    EXPECT_EQ(status_of("cursor")["link"], "absent");
}

TEST_F(Connections, UnreadableFilesSayWhy) {
    // The // line makes strict JSON parsing fail; preview and apply must give the same problem
    // text status shows, and nothing, not even a backup, is written.
    write(home.path() / ".config/Code/User/mcp.json", "{\n  // mine\n  \"servers\": {}\n}\n");
    const Json vscode = status_of("vscode");
    EXPECT_EQ(vscode["link"], "unreadable");
    const std::string problem = vscode["problem"];
    EXPECT_TRUE(problem.starts_with("Couldn't read it as JSON (") && problem.ends_with("); it may contain comments"))
        << problem;
    EXPECT_EQ(preview(setup, "vscode", Change::connect).error(), problem);
    EXPECT_EQ(apply(setup, "vscode", Change::connect).error(), problem);
    EXPECT_FALSE(fs::exists(home.path() / ".config/Code/User/mcp.json.bak"));

    // A folder at the configuration path reports the system's message, while bad UTF-8 in the TOML
    // file gets the app's own wording.
    fs::create_directories(cursor_config());
    EXPECT_EQ(status_of("cursor")["problem"], "Is a directory");
    write(home.path() / ".codex/config.toml", "a = \"\xff\"\n");
    EXPECT_EQ(status_of("codex")["problem"], "The file isn't valid UTF-8 text.");
}

TEST_F(Connections, RefusalsLeaveTheFileAlone) {
    // A foreign "tessavel" entry is never removed by disconnect; the file must stay
    // byte-identical.
    EXPECT_EQ(preview(setup, "emacs", Change::connect).error(), "Unknown tool emacs");
    const std::string foreign = cursor_file(R"({"command": "/usr/bin/node", "args": ["server.js"]})");
    write(cursor_config(), foreign);
    EXPECT_EQ(apply(setup, "cursor", Change::disconnect).error(),
              "There's already an \u201ctessavel\u201d entry that isn't this app's. Rename or remove it in that file first; it "
              "was left as is.");
    EXPECT_EQ(read(cursor_config()), foreign);

    // An executable under /Volumes is refused for connect before any backup is made.
    aitools::Setup moved = setup;
    moved.executable = "/Volumes/Tessavel Quorvan/tessavel-quorvan";
    EXPECT_EQ(apply(moved, "cursor", Change::connect).error(),
              "Move Tessavel Quorvan to your Applications folder and open it from there first: AI tools need a lasting "
              "path to it.");
    EXPECT_FALSE(fs::exists(cursor_config().string() + ".bak"));
}

// For a missing file the digest is "missing", the diff adds ten lines from nothing (@@ -0,0 +1,10
// @@), and there is no backup path since nothing was replaced.
TEST_F(Connections, ConnectingAMissingFileCreatesIt) {
    auto shown = preview(setup, "cursor", Change::connect);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    const std::string path = cursor_config().string();
    std::vector<std::string> members;
    for (auto it = shown->begin(); it != shown->end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members,
              (std::vector<std::string>{"id", "config_path", "diff", "changes", "backup_path", "command", "file_digest"}));
    EXPECT_EQ((*shown)["file_digest"], "missing");
    EXPECT_EQ((*shown)["config_path"], path);
    const std::string diff = (*shown)["diff"];
    EXPECT_TRUE(diff.starts_with("--- " + path + "\n+++ " + path + "\n@@ -0,0 +1,10 @@\n+{\n")) << diff;
    EXPECT_EQ((*shown)["changes"], true);
    EXPECT_EQ((*shown)["backup_path"], nullptr);
    EXPECT_EQ((*shown)["command"], nullptr);

    auto applied = apply(setup, "cursor", Change::connect);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(dump_json(*applied), dump_json(Json{{"id", "cursor"}, {"changed", true}, {"backup_path", nullptr},
                                                  {"how", "edited " + path}}));
    EXPECT_EQ(status_of("cursor")["link"], "connected");
    // The edit goes through a temporary file beside the configuration, which must be gone after
    // the rename.
    EXPECT_FALSE(fs::exists(home.path() / ".cursor/.mcp.json.tessavel-tmp"));

    // Now it is as wanted: nothing to do, nothing touched.
    const auto written = fs::last_write_time(cursor_config());
    auto again = apply(setup, "cursor", Change::connect);
    EXPECT_EQ(dump_json(*again), R"({"id":"cursor","changed":false,"backup_path":null,"how":"already up to date"})");
    EXPECT_EQ(fs::last_write_time(cursor_config()), written);
    EXPECT_FALSE(fs::exists(path + ".bak"));
}

// Twenty rounds of four threads, even ones connecting and odd ones disconnecting the same file;
// failures are counted atomically and the last error is kept under a mutex since several threads
// may fail at once.
TEST_F(Connections, ApplicationsToOneFileAtOnceDoNotFailEachOther) {
    // Connect and disconnect race on the same file; each must succeed and leave a whole
    // file behind.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        std::atomic<int> failures = 0;
        std::string last_error;
        std::mutex error_mutex;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                auto applied = apply(setup, "cursor", i % 2 == 0 ? Change::connect : Change::disconnect);
                if (!applied) {
                    ++failures;
                    std::lock_guard lock(error_mutex);
                    last_error = applied.error();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round << ": " << last_error;
        // A torn or interleaved write would leave text that does not parse, so each round checks
        // the file is still whole JSON.
        EXPECT_TRUE(parse_json(read(cursor_config()))) << read(cursor_config());
    }
}

TEST_F(Connections, DisconnectingAMissingFileDoesNothing) {
    auto shown = preview(setup, "codex", Change::disconnect);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ((*shown)["changes"], false);
    EXPECT_EQ((*shown)["diff"], "");
    EXPECT_EQ(apply(setup, "codex", Change::disconnect).value()["how"], "already up to date");
    EXPECT_FALSE(fs::exists(home.path() / ".codex"));
}

// The configuration is a symlink to a read-only file elsewhere: the backup lands beside the link,
// the link survives, the target gets the new table appended, and its permission bits are kept.
TEST_F(Connections, EditsKeepABackupAndFollowLinks) {
    const std::string before = "# mine\n[mcp_servers.other]\ncommand = \"o\"\n";
    const auto real = home.path() / "dotfiles" / "codex.toml";
    write(real, before);
    fs::create_directories(home.path() / ".codex");
    fs::create_symlink(real, home.path() / ".codex/config.toml");
    fs::permissions(real, fs::perms::owner_read | fs::perms::group_read);

    auto applied = apply(setup, "codex", Change::connect);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ((*applied)["backup_path"], (home.path() / ".codex/config.toml.bak").string());
    EXPECT_EQ(read(home.path() / ".codex/config.toml.bak"), before);
    EXPECT_TRUE(fs::is_symlink(home.path() / ".codex/config.toml"));
    EXPECT_EQ(read(real), before + "\n[mcp_servers.tessavel]\ncommand = \"/opt/tq/tessavel-quorvan\"\nargs = [\"mcp\"]\n");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);
    // The temporary file sits beside the link's target, in the dotfiles folder, and must be
    // cleaned up there.
    EXPECT_FALSE(fs::exists(home.path() / "dotfiles/.codex.toml.tessavel-tmp"));
}

// Read-only bits do not stop the superuser, so as root the older backup must also be made
// immutable or the test is skipped; the apply must then fail at the backup step, before touching
// the configuration.
TEST_F(Connections, AnUnwritableBackupStopsBeforeAnyWrite) {
    const std::string before = cursor_file(R"({"command": "/old/tessavel-quorvan", "args": ["mcp"]})");
    write(cursor_config(), before);
    const auto backup = fs::path(cursor_config().string() + ".bak");
    write(backup, "older backup");
    fs::permissions(backup, fs::perms::owner_read);
    Immutable locked(backup);
    if (geteuid() == 0 && !locked.ok()) GTEST_SKIP() << "chattr is needed to stop the superuser";
    auto applied = apply(setup, "cursor", Change::connect);
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().starts_with("Couldn't keep a backup of " + backup.string() + ": ")) << applied.error();
    EXPECT_EQ(read(cursor_config()), before);
}

// With the configuration immutable the rename onto it fails with EPERM; the old text stays and the
// temporary file is removed.
TEST_F(Connections, AFailedRenameKeepsTheOldContent) {
    const std::string before = cursor_file(R"({"command": "/old/tessavel-quorvan", "args": ["mcp"]})");
    write(cursor_config(), before);
    Immutable locked(cursor_config());
    if (!locked.ok()) GTEST_SKIP() << "needs chattr";
    auto applied = apply(setup, "cursor", Change::connect);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "Couldn't write " + cursor_config().string() + ": Operation not permitted");
    EXPECT_EQ(read(cursor_config()), before);
    EXPECT_FALSE(fs::exists(home.path() / ".cursor/.mcp.json.tessavel-tmp"));
}

// A full disk stops the apply with the system's reason; the configuration and an older
// backup stay as they were and nothing half-written is left beside them.
TEST_F(Connections, AFullDiskChangesNothing) {
    // Case one fills the disk so even the backup fails; case two leaves one page, enough for the
    // backup but not for the new text.
    struct Case {
        std::size_t free_pages;
        bool older_backup;
        std::string error_start;
    } cases[] = {
        {0, true, "Couldn't keep a backup of "},
        // Room for the backup, none for the new text.
        {1, false, "Couldn't write "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_start);
        test::SmallDisk disk;
        if (!disk.mounted()) GTEST_SKIP() << test::SmallDisk::cannot_mount;
        fs::remove_all(home.path() / ".cursor");
        // A symlinked .cursor puts the configuration on the small disk while its path stays the
        // one the tools use.
        fs::create_directory_symlink(disk.path(), home.path() / ".cursor");
        const std::string before = cursor_file(R"({"command": "/old/tessavel-quorvan", "args": ["mcp"]})");
        write(cursor_config(), before);
        const auto backup = fs::path(cursor_config().string() + ".bak");
        if (c.older_backup) write(backup, "older backup");
        disk.fill(c.free_pages);

        auto applied = apply(setup, "cursor", Change::connect);
        ASSERT_FALSE(applied.has_value());
        EXPECT_TRUE(applied.error().starts_with(c.error_start)) << applied.error();
        EXPECT_TRUE(applied.error().ends_with(": No space left on device")) << applied.error();
        EXPECT_EQ(read(cursor_config()), before);
        if (c.older_backup) {
            EXPECT_EQ(read(backup), "older backup");
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk.path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        // .filler is the disk filler; mcp.json.bak is present either as the untouched older backup
        // or as the backup written in case two; no temporary file may remain.
        EXPECT_EQ(names, c.older_backup || c.free_pages > 0
                             ? (std::vector<std::string>{".filler", "mcp.json", "mcp.json.bak"})
                             : (std::vector<std::string>{".filler", "mcp.json"}));
        // Removes only the symlink, so the next case can link a fresh disk.
        fs::remove(home.path() / ".cursor");
    }
}

// The program killed at any moment of an apply leaves the configuration and its backup
// whole: each is the old or the new text, never a part or a mix.
TEST_F(Connections, AnApplyKilledAtAnyMomentLeavesTheOldOrTheNewText) {
    using namespace std::chrono_literals;
    // Large, so that writing it takes long enough for kills to land inside the write.
    const std::string before =
        "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\", \"args\": [\"" + std::string(1 << 20, 'a') +
        "\"]}\n  }\n}\n";
    // The megabyte-long argument makes the write slow enough that random kills land inside it.
    write(cursor_config(), before);
    const auto backup = fs::path(cursor_config().string() + ".bak");
    const auto input = home.path() / "input";
    auto start = [&](bool connect) {
        std::ofstream(input) << dump_json(Json{{"cmd", "aitools_apply"}, {"args", {{"id", "cursor"}, {"connect", connect}}}})
                             << "\n";
        // exec makes the shell replace itself, so pid() is the command program's own and the kill
        // hits it; $0 and $1 are the program and input paths passed after -c.
        return std::make_unique<test::ChildProgram>(
            "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" < \"$1\"", test::built_program("qinvoke").string(), input.string()},
            home.path() / "output");
    };

    // The texts a finished apply writes, and how long one takes here.
    std::set<std::string> whole{before};
    // Calibration: one full connect and one full disconnect add their results to whole and time
    // the connect; whole may hold two or three texts depending on whether disconnecting restores
    // the original formatting.
    auto since = std::chrono::steady_clock::now();
    ASSERT_EQ(start(true)->wait(120s), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    whole.insert(read(cursor_config()));
    ASSERT_EQ(start(false)->wait(120s), 0);
    whole.insert(read(cursor_config()));
    ASSERT_GE(whole.size(), 2u) << "connecting changes the file";

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 30; ++round) {
        auto apply_run = start(round % 2 == 0);
        // Waits between 0 and took milliseconds; took+1 keeps the modulus non-zero, e.g. took 250
        // gives 0 to 250.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (took.count() + 1)));
        ::kill(apply_run->pid(), SIGKILL);
        ASSERT_TRUE(apply_run->wait(60s)) << "round " << round;
        EXPECT_TRUE(whole.contains(read(cursor_config()))) << "round " << round << ": a torn configuration";
        if (fs::exists(backup)) {
            EXPECT_TRUE(whole.contains(read(backup))) << "round " << round << ": a torn backup";
        }
    }
}

// The script's arguments are mcp add --scope user tessavel -- exe mcp, so $2 is add or remove and
// $7 is the executable it writes into the file; remove only rewrites the file when $HOME/removes
// exists.
TEST_F(Connections, ClaudeCliRoute) {
    const std::string other = "{\n  \"mcpServers\": {\n    \"tessavel\": {\n      \"command\": \"/old/tessavel-quorvan\",\n"
                              "      \"args\": [\"mcp\"]\n    }\n  }\n}\n";
    // Writes what the real CLI would: the entry for the path after "--".
    install_claude("[ \"$2\" = add ] && printf '{\"mcpServers\":{\"tessavel\":{\"type\":\"stdio\",\"command\":\"%s\","
                   "\"args\":[\"mcp\"]}}}' \"$7\" > \"$HOME/.claude.json\"\n"
                   "[ \"$2\" = remove ] && [ -f \"$HOME/removes\" ] && echo '{\"mcpServers\":{}}' > \"$HOME/.claude.json\"\nexit 0");
    write(claude_config(), other);

    auto shown = preview(setup, "claude-code", Change::connect);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // The claude path contains a space, so the shown command must quote it.
    EXPECT_EQ((*shown)["command"], "\"" + (bin / "claude").string() + "\" mcp add --scope user tessavel -- " + exe + " mcp");

    auto applied = apply(setup, "claude-code", Change::connect);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ((*applied)["how"], "claude mcp add");
    EXPECT_EQ((*applied)["backup_path"], claude_config().string() + ".bak");
    // The log shows the other copy's entry removed before the add; the backup holds the file as it
    // was before the program ran.
    EXPECT_EQ(claude_log(), "mcp remove --scope user tessavel\nmcp add --scope user tessavel -- " + exe + " mcp\n");
    EXPECT_EQ(read(claude_config().string() + ".bak"), other);

    // Removing the other copy's entry above changed nothing; from now on the stand-in
    // removes for real, and disconnecting goes through it too.
    write(home.path() / "removes", "");
    // Now that remove really empties the entry, disconnect goes through the program and status
    // sees the entry gone.
    auto removed = apply(setup, "claude-code", Change::disconnect);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ((*removed)["how"], "claude mcp remove");
    EXPECT_EQ(status_of("claude-code")["link"], "absent");
}

// A failing exit, a hang and a clean exit that changed nothing all end in editing the file
// directly; the last shows success is judged by the file, not the exit code.
TEST_F(Connections, ClaudeCliFailuresFallBackToEditingTheFile) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"fails", "exit 3"},
        {"hangs", "/bin/sleep 60"},
        {"does_nothing", "exit 0"},
    };
    for (const auto& c : cases) {
        install_claude(c.body);
        write(claude_config(), "{\n  \"numStartups\": 3\n}\n");
        auto applied = apply(setup, "claude-code", Change::connect);
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
        EXPECT_EQ((*applied)["how"], "edited " + claude_config().string()) << c.name;
        EXPECT_EQ(status_of("claude-code")["link"], "connected") << c.name;
        // The existing numStartups member stays first and mcpServers is added after it.
        EXPECT_TRUE(read(claude_config()).starts_with("{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n")) << c.name;
    }
}

// Only a sent digest that no longer matches refuses; without a digest the apply works on the file
// as it is at apply time, which the backup then holds.
TEST_F(Connections, AnApplyMakesOnlyThePreviewedChange) {
    test::CommandHarness harness;
    register_commands(harness.app, [this] { return setup; });
    const std::string other = R"({"command": "other", "args": []})";
    const std::string before = "{\n  \"mcpServers\": {\n    \"other\": " + other + "\n  }\n}\n";
    // Someone else's edit between the preview and the apply: another server appears.
    const std::string edited = "{\n  \"mcpServers\": {\n    \"another\": " + other + ",\n    \"other\": " + other + "\n  }\n}\n";
    const std::string refusal = cursor_config().string() + " changed since the preview, so nothing was applied.";
    struct Case {
        const char* name;
        bool change_in_between;
        bool send_digest;
        bool applied; // else refused, the file as it was
    } cases[] = {
        {"unchanged", false, true, true},
        {"changed", true, true, false},
        {"changed, no digest sent", true, false, true},
        {"unchanged, no digest sent", false, false, true},
    };
    for (const auto& c : cases) {
        write(cursor_config(), before);
        fs::remove(cursor_config().string() + ".bak");
        auto shown = harness.invoke("aitools_preview", Json{{"id", "cursor"}, {"connect", true}});
        ASSERT_TRUE(shown.has_value()) << c.name << ": " << shown.error();
        const std::string digest = (*shown)["file_digest"];
        EXPECT_TRUE(digest.starts_with("sha256:")) << digest;
        if (c.change_in_between) write(cursor_config(), edited);
        const std::string at_apply = read(cursor_config());
        Json args{{"id", "cursor"}, {"connect", true}};
        if (c.send_digest) args["fileDigest"] = digest;
        auto applied = harness.invoke("aitools_apply", args);
        if (c.applied) {
            ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
            EXPECT_EQ((*applied)["changed"], true) << c.name;
            EXPECT_EQ(status_of("cursor")["link"], "connected") << c.name;
            EXPECT_EQ(read(cursor_config().string() + ".bak"), at_apply) << c.name;
        } else {
            ASSERT_FALSE(applied.has_value()) << c.name;
            EXPECT_EQ(applied.error(), refusal) << c.name;
            EXPECT_EQ(read(cursor_config()), edited) << c.name;
            EXPECT_FALSE(fs::exists(cursor_config().string() + ".bak")) << c.name;
        }
    }
    // A file that appeared after a preview of it missing is a change too.
    fs::remove(cursor_config());
    auto shown = harness.invoke("aitools_preview", Json{{"id", "cursor"}, {"connect", true}});
    write(cursor_config(), "{}\n");
    auto applied = harness.invoke("aitools_apply", Json{{"id", "cursor"}, {"connect", true}, {"fileDigest", (*shown)["file_digest"]}});
    EXPECT_EQ(applied.error(), refusal);
    EXPECT_EQ(read(cursor_config()), "{}\n");
    // A non-string fileDigest is rejected while decoding arguments, before the file is read.
    auto wrong_type = harness.invoke("aitools_apply", Json{{"id", "cursor"}, {"connect", true}, {"fileDigest", 5}});
    ASSERT_FALSE(wrong_type.has_value());
    EXPECT_TRUE(wrong_type.error().starts_with("invalid args `fileDigest` for command `aitools_apply`")) << wrong_type.error();
    EXPECT_EQ(read(cursor_config()), "{}\n");
}

// Codex's one-line inline table is edited in place: the update swaps the command, and disconnect
// leaves an empty mcp_servers = {}.
TEST_F(Connections, CodexOneLineServerTable) {
    // The status offers Update for another copy's entry; the update must make it this
    // copy's, and a disconnect must then remove it.
    const auto config = home.path() / ".codex/config.toml";
    write(config, "model = \"o3\"\nmcp_servers = { tessavel = { command = \"/old/tessavel-quorvan\", args = [\"mcp\"] } }\n");
    EXPECT_EQ(status_of("codex")["link"], "other_copy");
    auto shown = preview(setup, "codex", Change::connect);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ((*shown)["changes"], true);
    auto applied = apply(setup, "codex", Change::connect);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ((*applied)["changed"], true);
    EXPECT_EQ(status_of("codex")["link"], "connected");
    EXPECT_EQ(read(config),
              "model = \"o3\"\nmcp_servers = { tessavel = { command = \"/opt/tq/tessavel-quorvan\", args = [\"mcp\"] } }\n");
    ASSERT_TRUE(apply(setup, "codex", Change::disconnect).has_value());
    EXPECT_EQ(status_of("codex")["link"], "absent");
    EXPECT_EQ(read(config), "model = \"o3\"\nmcp_servers = {}\n");
}

TEST_F(Connections, CommandsDecodeTheirArguments) {
    test::CommandHarness harness;
    register_commands(harness.app, [this] { return setup; });
    auto invoke = [&](std::string name, Json args) { return harness.invoke(std::move(name), std::move(args)); };
    EXPECT_EQ(invoke("aitools_preview", Json{{"id", "cursor"}}).error(),
              "invalid args `connect` for command `aitools_preview`: command aitools_preview missing required key connect");
    EXPECT_EQ(invoke("aitools_status", Json::object())->size(), 5u);
    EXPECT_EQ(invoke("aitools_apply", Json{{"id", "cursor"}, {"connect", true}}).value()["changed"], true);
    // Zero, a fraction, a negative and a value beyond the range of std::uint64_t are all refused
    // the same way.
    for (double version : {0.0, 1.5, -1.0, 1e300}) {
        EXPECT_EQ(invoke("aitools_restore", Json{{"id", "cursor"}, {"version", version}, {"fileDigest", "missing"}}).error(),
                  "version must be a whole number of at least 1");
    }
    // This setup sets no history_root, and history then reports an empty list.
    EXPECT_EQ(invoke("aitools_history", Json{{"id", "cursor"}}).value()["versions"], Json::array());
}

// Original, connect, disconnect, connect: each change stores the text it replaced, so the versions
// hold the original, the connected text and the disconnected text.
TEST_F(Connections, EachChangeKeepsTheEarlierFileToRestore) {
    setup.history_root = home.path() / "data" / "aitools-history";
    const std::string original_json = "{\n  \"mcpServers\": {\"other\": {\"command\": \"o\"}}\n}\n";
    write(cursor_config(), original_json);
    ASSERT_TRUE(apply(setup, "cursor", Change::connect).has_value());
    const std::string connected = read(cursor_config());
    ASSERT_TRUE(apply(setup, "cursor", Change::disconnect).has_value());
    ASSERT_TRUE(apply(setup, "cursor", Change::connect).has_value());
    ASSERT_EQ(read(cursor_config()), connected);

    auto kept = history(setup, "cursor");
    ASSERT_TRUE(kept.has_value()) << kept.error();
    const Json versions = (*kept)["versions"];
    ASSERT_EQ(versions.size(), 3u);
    // Newest first: what each change replaced.
    EXPECT_EQ(versions[0]["action"], "connect");
    EXPECT_EQ(versions[1]["action"], "disconnect");
    EXPECT_EQ(versions[2]["action"], "connect");
    // Each version's diff runs from the current file to that stored text; the disconnect stored
    // the connected text, which equals the current file, hence no changes, while the oldest diff
    // goes from connected back to the original.
    EXPECT_EQ(versions[1]["changes"], false);
    EXPECT_EQ(versions[2]["diff"], unified_diff(connected, original_json, cursor_config().string()));
    // History files carry no group or other permission bits.
    for (const auto& entry : fs::recursive_directory_iterator(*setup.history_root)) {
        const auto mode = fs::status(entry.path()).permissions() & (fs::perms::group_all | fs::perms::others_all);
        EXPECT_EQ(mode, fs::perms::none) << entry.path();
    }

    // The file changed after the history was read: nothing is written.
    const std::string digest = (*kept)["file_digest"];
    // The digest was read before this edit, so the restore must refuse with the same message as a
    // stale preview and write nothing.
    write(cursor_config(), connected + "\n");
    auto refused = restore(setup, "cursor", versions[2]["version"].get<std::uint64_t>(), digest);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), changed_since_preview(cursor_config().string()));
    EXPECT_EQ(read(cursor_config()), connected + "\n");

    kept = history(setup, "cursor");
    auto restored = restore(setup, "cursor", versions[2]["version"].get<std::uint64_t>(), (*kept)["file_digest"].get<std::string>());
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ((*restored)["changed"], true);
    EXPECT_EQ(read(cursor_config()), original_json);
    // The restore is itself a change: its backup and a new top history entry hold the text it
    // replaced.
    EXPECT_EQ(read(backup_path(cursor_config())), connected + "\n");
    // The restore's own earlier file is kept too, and no entry of ours is missed.
    kept = history(setup, "cursor");
    EXPECT_EQ((*kept)["versions"].size(), 4u);
    EXPECT_EQ((*kept)["versions"][0]["action"], "restore");
    EXPECT_EQ(status_of("cursor")["dropped"], false);

    // No version 99 exists, so the restore fails.
    EXPECT_FALSE(restore(setup, "cursor", 99, (*kept)["file_digest"].get<std::string>()).has_value());
}

// 23 alternating applies: the first created the file and stored nothing, leaving versions 1 to 22,
// of which only 3 to 22 are kept, newest first.
TEST_F(Connections, HistoryKeepsTheLastTwentyVersions) {
    setup.history_root = home.path() / "history";
    for (int i = 0; i < 23; ++i) {
        ASSERT_TRUE(apply(setup, "cursor", i % 2 ? Change::disconnect : Change::connect).has_value());
    }
    auto kept = history(setup, "cursor");
    ASSERT_TRUE(kept.has_value());
    // The first connect created the file, so it replaced nothing to keep.
    ASSERT_EQ((*kept)["versions"].size(), history_versions);
    EXPECT_EQ((*kept)["versions"][0]["version"], 22);
    EXPECT_EQ((*kept)["versions"][19]["version"], 3);
    std::size_t files = 0;
    // Pruning removes the files on disk too, not just the listing.
    for (const auto& entry : fs::recursive_directory_iterator(*setup.history_root)) files += entry.path().extension() == ".version";
    EXPECT_EQ(files, history_versions);
}

// dropped is true when the app's entry vanished from a file it had connected; reconnecting clears
// it, and the app's own disconnect leaves it false.
TEST_F(Connections, AToolThatDropsOurEntryIsShown) {
    setup.history_root = home.path() / "history";
    fs::create_directories(home.path() / ".cursor");
    ASSERT_TRUE(apply(setup, "cursor", Change::connect).has_value());
    EXPECT_EQ(status_of("cursor")["dropped"], false);
    // Cursor writes its file anew without the entry.
    write(cursor_config(), "{\"mcpServers\": {}}\n");
    EXPECT_EQ(status_of("cursor")["link"], "absent");
    EXPECT_EQ(status_of("cursor")["dropped"], true);
    ASSERT_TRUE(apply(setup, "cursor", Change::connect).has_value());
    EXPECT_EQ(status_of("cursor")["dropped"], false);
    // Disconnected by the person: absent, as they wanted.
    ASSERT_TRUE(apply(setup, "cursor", Change::disconnect).has_value());
    EXPECT_EQ(status_of("cursor")["link"], "absent");
    EXPECT_EQ(status_of("cursor")["dropped"], false);
}

} // namespace
} // namespace tq::aitools
