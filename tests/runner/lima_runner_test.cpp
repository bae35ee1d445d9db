#include <gtest/gtest.h>

#include "runner/lima_runner.h"
#include "core/tool_search.h"
#include "support/recording_events.h"
#include "support/stand_in_tools.h"
#include "support/temp_home.h"

namespace tq::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

class LimaRunnerTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::StandInTools tools;
    test::ScopedEnv path{"PATH", tools.bin().string() + ":/usr/bin:/bin"};
    test::RecordingEvents events;
    LimaFolders folders{home.path() / "profile", home.path() / ".config" / "dev.tessavel.quorvan"};
    LimaRunner runner{folders, events};

    // Written out by hand rather than taken from folders, so the tests check where LimaFolders
    // puts the Lima folder.
    fs::path lima_home() const { return home.path() / "profile" / ".tessavel" / "lima"; }
    std::vector<std::string> progress_lines(const std::string& op) const {
        std::vector<std::string> lines;
        for (const auto& event : events.named("lima://progress")) {
            // Each progress event must hold exactly "op" and "line", with op equal to the one
            // asked for.
            EXPECT_EQ(event.payload.dump(), Json({{"op", op}, {"line", event.payload["line"]}}).dump());
            lines.push_back(event.payload["line"]);
        }
        return lines;
    }
};

TEST_F(LimaRunnerTest, LocatesLimactlOnThePathBeforeTheAppManagedOne) {
    test::ScopedEnv only_system_path("PATH", "/usr/bin:/bin");
    // With no limactl on the system path and no app-managed copy, the run fails before the Lima
    // folder is created.
    EXPECT_EQ(runner.run_timed({"list"}, 5s).error(), "Lima isn't installed yet.");
    EXPECT_FALSE(fs::exists(lima_home()));

    auto managed = *folders.app_managed_limactl();
    fs::create_directories(managed.parent_path());
    test::write_file(managed, "#!/bin/sh\necho managed\n");
    // Owner-executable so the locator accepts the app-managed copy.
    fs::permissions(managed, fs::perms::owner_all);
    auto located = runner.locate_limactl();
    ASSERT_TRUE(located);
    EXPECT_EQ(located->path, managed);
    EXPECT_TRUE(located->app_managed);

    auto on_path = tools.add("limactl", "echo from-path");
    test::ScopedEnv with_tools("PATH", tools.bin().string() + ":/usr/bin:/bin");
    located = runner.locate_limactl();
    EXPECT_EQ(located->path, on_path);
    EXPECT_FALSE(located->app_managed);
}

TEST_F(LimaRunnerTest, TimedRunGivesLimaItsFolderAndTheSearchPath) {
    // Each argument picks one outcome: output, a structured fatal error, a content line then a
    // blank one, silent failure, or a hang.
    tools.add("limactl", R"(
case "$1" in
  --version) echo "limactl version 1.0.0" ;;
  fail) echo 'time="x" level=fatal msg="instance \"tessavel-agents\" does not exist"' >&2; exit 1 ;;
  fail-blank) echo first >&2; echo >&2; exit 1 ;;
  fail-silent) exit 2 ;;
  hang) sleep 30 ;;
esac)");
    // Standard output is returned as is, trailing newline included.
    EXPECT_EQ(runner.run_timed({"--version"}, 5s).value(), "limactl version 1.0.0\n");
    auto call = tools.invocations("limactl").at(0);
    EXPECT_EQ(call.args, Args{"--version"});
    EXPECT_EQ(call.lima_home, lima_home().string());
    // Unlike the failed lookup earlier, a real run creates the Lima folder.
    EXPECT_TRUE(fs::is_directory(lima_home()));
    // The call's PATH is the joined tool search path, not the test's PATH.
    EXPECT_EQ(call.path, tools::joined_search_path(tools::tool_search_path()).value());

    // Only the msg field of the structured error is kept, with its escaped quotes undone.
    EXPECT_EQ(runner.run_timed({"fail"}, 5s).error(), "instance \"tessavel-agents\" does not exist");
    // The stderr ends in a blank line, so the generic message is expected even though an earlier
    // line has content.
    EXPECT_EQ(runner.run_timed({"fail-blank"}, 5s).error(), "limactl failed");
    EXPECT_EQ(runner.run_timed({"fail-silent"}, 5s).error(), "limactl failed");
    // A 200 ms limit against a 30 s sleep gives the timeout message.
    EXPECT_EQ(runner.run_timed({"hang"}, 200ms).error(), "limactl took too long");
}

// Sorting is needed because the stderr and stdout lines come from two streams whose relative order
// isn't fixed.
TEST_F(LimaRunnerTest, StreamingRunReportsTidiedLinesAndFailsWithTheTail) {
    tools.add("limactl", R"(
case "$1" in
  start)
    echo 'time="t" level=info msg="Waiting for the instance"' >&2
    printf '   \n\n'
    echo "READY" ;;
  stop)
    i=1; while [ $i -le 10 ]; do echo "line $i"; i=$((i+1)); done; exit 1 ;;
  *) exit 1 ;;
esac)");
    ASSERT_TRUE(runner.run_streaming("start", {"start", "tessavel-agents", "--tty=false"}));
    auto lines = progress_lines("start");
    std::sort(lines.begin(), lines.end());
    // The blank and space-only stdout lines produce no progress event.
    EXPECT_EQ(lines, (std::vector<std::string>{"READY", "Waiting for the instance"}));

    events.clear();
    // All ten lines are reported as progress, but the error keeps only the last eight.
    EXPECT_EQ(runner.run_streaming("stop", {"stop"}).error(), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
    EXPECT_EQ(progress_lines("stop").size(), 10u);
    events.clear();
    // With no output, the error names the op, and no event is emitted.
    EXPECT_EQ(runner.run_streaming("delete", {"delete"}).error(), "limactl delete failed");
    EXPECT_TRUE(events.events().empty());
}

TEST_F(LimaRunnerTest, ScriptRunPassesTheScriptAndInputAndPicksTheErrorLine) {
    // The script is the eighth argument: shell, --workdir, /, tessavel-agents, --, bash, -c,
    // script.
    tools.add("limactl", R"(
script="$8"
case "$script" in
  answer) cat "$STDIN_FILE"; echo " answered" ;;
  warn) printf 'the real problem\ntime="t" level=warning msg="ignored"\n\n' >&2; exit 1 ;;
  only-warnings) printf 'level=warning msg="a"\n  \n' >&2; exit 1 ;;
  hang) sleep 30 ;;
esac)");
    // The given input reaches the script's standard input; the output comes back with the script's
    // own text appended.
    EXPECT_EQ(runner.run_script("answer", std::string("secret input\n"), 5s).value(), "secret input\n answered\n");
    auto call = tools.invocations("limactl").at(0);
    EXPECT_EQ(call.args, (Args{"shell", "--workdir", "/", "tessavel-agents", "--", "bash", "-c", "answer"}));
    EXPECT_EQ(call.input, "secret input\n");

    // Without input the script reads nothing, so only its own text comes back.
    EXPECT_EQ(runner.run_script("answer", std::nullopt, 5s).value(), " answered\n");
    // Warning lines and blank lines are skipped, and the remaining line becomes the error.
    EXPECT_EQ(runner.run_script("warn", std::nullopt, 5s).error(), "the real problem");
    // If every stderr line is a warning or blank, the generic VM message is used.
    EXPECT_EQ(runner.run_script("only-warnings", std::nullopt, 5s).error(), "command failed in the VM");
    EXPECT_EQ(runner.run_script("hang", std::nullopt, 200ms).error(), "The VM took too long to answer.");
}

TEST_F(LimaRunnerTest, ThePersonsFoldersFollowHome) {
    // of_this_user builds the folders from the temporary home, with no separate profile folder.
    auto folders = LimaFolders::of_this_user();
    EXPECT_EQ(folders.lima_folder(), home.path() / ".tessavel" / "lima");
    EXPECT_EQ(folders.app_data, home.path() / ".config" / "dev.tessavel.quorvan");
}

TEST_F(LimaRunnerTest, LimaFolderFailureIsTheSystemText) {
    fs::create_directories(home.path() / "profile");
    // A file where the .tessavel folder should go makes creating the Lima folder fail.
    test::write_file(home.path() / "profile" / ".tessavel", "a file, not a folder");
    tools.add("limactl", "echo never");
    // The system's error text is returned as is, and limactl is never run.
    EXPECT_EQ(runner.run_timed({"list"}, 5s).error(), "Not a directory");
    EXPECT_TRUE(tools.invocations("limactl").empty());
}

} // namespace
} // namespace tq::runner
