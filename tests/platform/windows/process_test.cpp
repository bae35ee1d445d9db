// Tool lookup, child processes and the random source on Windows (Wine in this build's
// test run), with real processes.
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <gtest/gtest.h>
#include <thread>

#include "core/paths.h"
#include "core/process/child.h"
#include "core/process/run.h"
#include "core/random.h"
#include "core/tool_search.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates a fresh folder under the system temp directory, named with random::hex(6), which is
// twelve hex characters. The destructor removes the folder and everything in it, ignoring errors
// so that it never throws.
class TempFolder {
public:
    TempFolder() : m_path(fs::temp_directory_path() / ("tq-test-" + random::hex(6).value())) { fs::create_directories(m_path); }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return m_path; }
    // Creates any missing parent folders, writes the text (truncating an existing file) and
    // returns the full path.
    fs::path file(const fs::path& relative, const std::string& text = "") {
        fs::create_directories((m_path / relative).parent_path());
        std::ofstream(m_path / relative) << text;
        return m_path / relative;
    }

private:
    fs::path m_path;
};

// Sets a variable for one scope and restores it afterwards; with no earlier value, _wputenv_s with
// an empty string removes the variable. Only the name pointer is kept, so the name must outlive
// the object.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : m_name(name) {
        if (const wchar_t* old = _wgetenv(name)) m_old = old;
        _wputenv_s(name, value.c_str());
    }
    ~ScopedEnv() { _wputenv_s(m_name, m_old ? m_old->c_str() : L""); }

private:
    const wchar_t* m_name;
    std::optional<std::wstring> m_old;
};

fs::path helper() { return paths::current_executable()->parent_path() / "tq_windows_child.exe"; }

TEST(ToolLookup, ExtensionsInOrderNeverTheBareName) {
    TempFolder root;
    root.file("a/tool.bat");
    root.file("a/tool.cmd");
    root.file("b/tool.exe");
    root.file("c/onlycmd.cmd");
    root.file("c/bare");
    fs::create_directories(root.path() / "c/dir.exe");
    root.file("d/dir.bat");
    // The search order is c, a, b, d. For tool, folder a comes before b, so a's cmd wins over b's
    // exe, and within a the cmd beats the bat. Extensionless files and a folder named dir.exe
    // never match, and names with a separator or a drive prefix are never found.
    const std::vector<fs::path> search = {root.path() / "c", root.path() / "a", root.path() / "b", root.path() / "d"};

    EXPECT_EQ(tools::find_tool("tool", search), root.path() / "a/tool.cmd") << "cmd before bat, and the first folder wins";
    EXPECT_EQ(tools::find_tool("onlycmd", search), root.path() / "c/onlycmd.cmd");
    EXPECT_EQ(tools::find_tool("bare", search), std::nullopt);
    EXPECT_EQ(tools::find_tool("dir", search), root.path() / "d/dir.bat") << "a folder named dir.exe is skipped";
    EXPECT_EQ(tools::find_tool("..\\a\\tool", search), std::nullopt);
    EXPECT_EQ(tools::find_tool("C:tool", search), std::nullopt);
}

TEST(ToolSearchPath, SemicolonsAndQuotes) {
    // PATH holds an empty entry, a quoted entry with a semicolon inside, and C:\one twice. The
    // empty entry is dropped and the quotes are removed with the semicolon kept, and index 3 holds
    // a built-in folder rather than the repeated C:\one.
    ScopedEnv path(L"PATH", L"C:\\one;;\"C:\\with;semicolon\";C:\\two;C:\\one");
    ScopedEnv home(L"HOME", L"");
    ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\p");
    auto folders = tools::tool_search_path();
    ASSERT_GE(folders.size(), 6u);
    EXPECT_EQ(folders[0], fs::path(L"C:\\one"));
    EXPECT_EQ(folders[1], fs::path(L"C:\\with;semicolon"));
    EXPECT_EQ(folders[2], fs::path(L"C:\\two"));
    EXPECT_EQ(folders[3], fs::path("/opt/homebrew/bin"));
    EXPECT_EQ(folders[6], fs::path(L"C:\\Users\\p") / ".local/bin") << "USERPROFILE when HOME is empty";

    // A segment with a semicolon is quoted so that it splits back the same way; a segment with a
    // double quote cannot be carried like that and is refused.
    EXPECT_EQ(tools::joined_search_path({fs::path(L"C:\\one"), fs::path(L"C:\\with;semicolon")}),
              Result<std::string>("C:\\one;\"C:\\with;semicolon\""));
    EXPECT_EQ(tools::joined_search_path({fs::path(L"C:\\bad\"quote")}), Result<std::string>(fail("path segment contains `\"`")));
}

TEST(ChildProcess, CapturedRunsAndTheirTimeLimit) {
    process::ChildCommand echo;
    echo.program = helper();
    echo.arg("echo");
    auto echoed = process::run_captured(echo, std::string("line one\nline two\n"), {});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->output, "line one\nline two\n");
    EXPECT_EQ(echoed->exit_code, 3);
    EXPECT_FALSE(echoed->timed_out);

    process::ChildCommand sleeper;
    sleeper.program = helper();
    sleeper.args = {"sleep", "600000"};
    // Polled every 20 ms, the 300 ms limit ends the sleeping child early; the run still succeeds
    // but is marked as timed out.
    auto limited = process::run_captured(sleeper, std::nullopt, {.time_limit = 300ms, .poll_every = 20ms});
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_TRUE(limited->timed_out);

    process::ChildCommand missing;
    missing.program = helper().parent_path() / "no-such-program.exe";
    EXPECT_FALSE(process::Child::spawn(missing));
}

TEST(ChildProcess, BatchFilesGetTheirArgumentsOrAreRefused) {
    TempFolder root;
    auto script = root.file("show args.cmd", "@echo [%1] [%2]\r\n");
    process::ChildCommand command;
    command.program = script;
    command.args = {"a & b", "c|d"};
    // The script's name has a space, and both arguments hold characters that cmd treats specially;
    // each still arrives as one quoted word.
    auto shown = process::run_captured(command, std::nullopt, {.time_limit = 60s});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->output, "[\"a & b\"] [\"c|d\"]\r\n") << "each argument arrives whole, its metacharacters quoted";

    command.args = {"100%"};
    EXPECT_FALSE(process::Child::spawn(command));
}

// Both output streams arrive line by line, without their line ends, as they come.
TEST(ChildProcess, StreamedRunsHandOnEveryLine) {
    TempFolder root;
    auto script = root.file("lines.cmd", "@echo one\r\n@echo two>&2\r\n@echo three\r\n@exit /b 4\r\n");
    process::ChildCommand command;
    command.program = script;
    std::mutex mutex;
    std::vector<std::string> lines;
    // The mutex guards the callback, and sorting removes the order between the two streams, which
    // is not fixed.
    auto ended = process::run_streaming(command, [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, 4);
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "three", "two"}));
}

// Waits up to 10000 ms for the process to end; a process that cannot be opened, such as one
// already gone, counts as ended.
bool has_ended(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Ending an agent ends everything it started.
TEST(ChildProcess, EndingAnAgentEndsItsTree) {
    TempFolder root;
    auto pid_file = root.path() / "grandchild.pid";
    process::ChildCommand agent;
    agent.program = helper();
    agent.args = {"tree", pid_file.string()};
    // Nothing reads the child's output here, so both streams go to Null.
    agent.output = process::Stream::Null;
    agent.error = process::Stream::Null;
    auto spawned = process::Child::spawn(agent);
    ASSERT_TRUE(spawned) << spawned.error();
    // Shared ownership lets the waiter thread block on the exit while this thread ends the tree.
    process::SharedChild child(std::move(*spawned));

    DWORD grandchild = 0;
    // Polling 500 times every 20 ms gives the helper about ten seconds to write its child's
    // process id.
    for (int i = 0; i < 500 && grandchild == 0; ++i) {
        std::ifstream(pid_file) >> grandchild;
        if (grandchild == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(grandchild, 0u);
    std::optional<int> code;
    std::thread waiter([&] { code = child.wait_for_exit(); });
    child.end_tree();
    waiter.join();
    EXPECT_TRUE(code.has_value());
    EXPECT_TRUE(has_ended(static_cast<DWORD>(child.pid())));
    EXPECT_TRUE(has_ended(grandchild)) << "the agent's own child outlived it";
}

// The profile and the roaming application data come from the known folders, whatever
// HOME says.
TEST(KnownFolders, ProfileAndRoamingAppData) {
    // HOME points elsewhere to show that the known-folder lookup ignores it.
    ScopedEnv home(L"HOME", L"C:\\elsewhere");
    auto profile = paths::home();
    auto roaming = paths::config_home();
    ASSERT_TRUE(profile && roaming);
    EXPECT_TRUE(fs::is_directory(*profile)) << profile->string();
    EXPECT_NE(*profile, fs::path(L"C:\\elsewhere"));
    EXPECT_TRUE(fs::is_directory(*roaming)) << roaming->string();
    EXPECT_EQ(paths::app_data(), *roaming / "dev.tessavel.quorvan");
    EXPECT_EQ(paths::current_executable()->filename(), fs::path("windows_tests.exe"));
}

TEST(RandomSource, FillsFromTheSystem) {
    auto a = random::hex(12);
    auto b = random::hex(12);
    ASSERT_TRUE(a && b);
    // Twelve bytes give 24 lowercase hex characters.
    EXPECT_EQ(a->size(), 24u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

} // namespace
} // namespace tq
