/*
 * Exercises the child-process toolkit by running /bin/sh scripts. run_captured collects output,
 * error and exit code, with an optional time limit. Child and SharedChild spawn, wait for, kill
 * and end process trees, and run_streaming hands each line of both pipes to a callback. Scripts
 * write their own pids to files in the fixture's temporary folder, and ended polls /proc to
 * confirm those processes are gone. Every test closes with expect_no_child_left, which checks that
 * this process has no unreaped child.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>

#include "core/process/child.h"
#include "core/process/run.h"
#include "support/stand_in_tools.h"
#include "support/temp_home.h"

namespace tq::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 50 * 1024 * 1024 = 52428800, the byte count that head emits in flood_stderr.
constexpr std::size_t flood_bytes = 50 * 1024 * 1024;
// 50 MB of bytes that are not UTF-8, without a line feed.
const std::string flood_stderr = "head -c 52428800 /dev/zero | tr '\\000' '\\377' >&2";

ChildCommand shell(const std::string& script) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    return command;
}

// True once the process is gone or only a zombie that is not ours to reap.
bool ended(pid_t pid) {
    // Polls up to 500 times at 10 ms, about five seconds. The state letter sits two characters
    // after the last ")" of the stat line, and searching from the end copes with a command name
    // that itself contains a parenthesis.
    for (int i = 0; i < 500; ++i) {
        auto stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void expect_no_child_left() {
    errno = 0;
    // waitpid on -1 fails with ECHILD only when no child remains at all, zombies included.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class ChildProcess : public ::testing::Test {
protected:
    void SetUp() override { m_dir = test::make_temp_dir("tq-child-"); }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(ChildProcess, TimeLimitKillsTheWholeGroupAndLeavesNoZombie) {
    auto pids = m_dir / "pids";
    // The script alone would run for 30 seconds. timed_out shows the run was cut short, and both
    // recorded pids must be gone afterwards, the background sleep included.
    auto captured = run_captured(shell("sleep 30 & echo $$ $! > '" + pids.string() + "'; echo started; wait"),
                                 std::nullopt, {3s, 30ms});
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(captured->timed_out);
    pid_t shell_pid = 0, sleep_pid = 0;
    // $$ is the shell's pid and $! is the background sleep's pid.
    std::istringstream(test::read_file(pids)) >> shell_pid >> sleep_pid;
    ASSERT_GT(sleep_pid, 0);
    EXPECT_TRUE(ended(shell_pid));
    EXPECT_TRUE(ended(sleep_pid));
    expect_no_child_left();
}

TEST_F(ChildProcess, AnEndedChildKeepsAnsweringWithItsCode) {
    struct Case {
        std::string script;
        bool kill;
        int code;
    };
    // A killed child reports 128 plus the signal number, 128 + 9 = 137 for SIGKILL. Then try_wait
    // after wait must repeat the same code instead of failing.
    for (const auto& c : {Case{"exit 3", false, 3}, Case{"exec sleep 60", true, 128 + SIGKILL}}) {
        auto child = Child::spawn(shell(c.script));
        ASSERT_TRUE(child) << child.error();
        if (c.kill) child->kill();
        auto waited = child->wait();
        ASSERT_TRUE(waited) << waited.error();
        EXPECT_EQ(*waited, c.code) << c.script;
        auto again = child->try_wait();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, std::optional<int>(c.code)) << c.script;
    }
    expect_no_child_left();
}

TEST_F(ChildProcess, SharedChildEndsItsMarkedTreeAlsoOutsideItsSession) {
    auto escaped = m_dir / "escaped";
    // The grandchild calls setsid, which leaves the child's session and group. It writes its pid
    // to a .part file and renames it, so the poll below never reads a half-written file.
    auto command = shell("setsid sh -c 'echo $$ > \"" + escaped.string() + ".part\"; mv \"" + escaped.string() +
                         ".part\" \"" + escaped.string() + "\"; exec sleep 60' & wait");
    command.mark_tree = true;
    command.output = Stream::Null;
    command.error = Stream::Null;
    auto spawned = Child::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error();
    SharedChild child(std::move(*spawned));
    for (int i = 0; i < 1000 && !fs::exists(escaped); ++i) std::this_thread::sleep_for(10ms);
    pid_t escaped_pid = 0;
    std::istringstream(test::read_file(escaped)) >> escaped_pid;
    ASSERT_GT(escaped_pid, 0);

    // code starts at 0 so the check below proves that wait_for_exit returned nullopt. end_tree is
    // called while another thread is waiting on the same child.
    std::optional<int> code = 0;
    std::thread waiter([&] { code = child.wait_for_exit(); });
    child.end_tree();
    waiter.join();
    EXPECT_EQ(code, std::nullopt);  // ended by a signal
    EXPECT_TRUE(ended(escaped_pid));
    expect_no_child_left();
}

TEST_F(ChildProcess, FloodOnStandardErrorNeverStalls) {
    // The 50 MB on standard error far exceeds a pipe's buffer, so the run only finishes if that
    // pipe is read alongside standard output.
    auto captured = run_captured(shell("echo little; " + flood_stderr + "; exit 3"), std::nullopt, {});
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_FALSE(captured->timed_out);
    EXPECT_EQ(captured->exit_code, 3);
    EXPECT_EQ(captured->output, "little\n");
    EXPECT_EQ(captured->error.size(), flood_bytes);

    // Input and output flow at the same time: cat answers before it has read everything.
    const std::string input(4 * 1024 * 1024, 'k');
    auto echoed = run_captured(shell("cat"), input, {});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->output, input);
    expect_no_child_left();
}

// What a child is given: its group or session, its working folder, its environment, and
// none of this program's descriptors beyond the standard streams.
TEST_F(ChildProcess, GroupFolderEnvironmentAndDescriptorsAsAsked) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, on purpose
    ASSERT_GE(leaked, 3);
    // The script prints the working folder, the probe variable, and its pid followed by stat
    // fields 5 and 6 (group and session). It then reports whether the inherited descriptor number
    // is open inside it.
    const std::string script = "pwd; echo \"$TQ_PROBE\"; echo $$ $(cut -d' ' -f5,6 /proc/$$/stat); "
                               "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked || echo closed";
    for (Group group : {Group::Own, Group::Session, Group::Inherited}) {
        auto command = shell(script);
        command.group = group;
        command.folder = m_dir;
        command.set_env("TQ_PROBE", "given");
        auto captured = run_captured(command, std::nullopt, {});
        ASSERT_TRUE(captured) << captured.error();
        std::istringstream lines(captured->output);
        std::string folder, probe, descriptor;
        pid_t pid = 0, group_id = 0, session = 0;
        std::getline(lines, folder);
        std::getline(lines, probe);
        lines >> pid >> group_id >> session >> descriptor;
        EXPECT_EQ(fs::path(folder), fs::canonical(m_dir));
        EXPECT_EQ(probe, "given");
        EXPECT_EQ(descriptor, "closed");
        // Own leads its own group within this session, Session leads a new session, and Inherited
        // stays in this test's group.
        switch (group) {
        case Group::Own:
            EXPECT_EQ(group_id, pid);
            EXPECT_EQ(session, ::getsid(0));
            break;
        case Group::Session:
            EXPECT_EQ(session, pid);
            break;
        case Group::Inherited:
            EXPECT_EQ(group_id, ::getpgrp());
            break;
        }
    }
    ::close(leaked);
    expect_no_child_left();
}

TEST_F(ChildProcess, StartAndWriteFailuresGiveTheSystemText) {
    ChildCommand missing;
    missing.program = m_dir / "missing";
    // A spawn failure comes back as the system's error text; a program that does not exist gives
    // the no-such-file text.
    EXPECT_EQ(run_captured(missing, std::nullopt, {}).error(), "No such file or directory");

    // The file exists but is written without execute permission, so starting it is refused.
    auto unexecutable = m_dir / "plain";
    test::write_file(unexecutable, "#!/bin/sh\n");
    ChildCommand plain;
    plain.program = unexecutable;
    EXPECT_EQ(run_captured(plain, std::nullopt, {}).error(), "Permission denied");

    // The child ends without reading: the rest of the input cannot be written.
    auto refused = run_captured(shell("exec 0<&-; exit 0"), std::string(4 * 1024 * 1024, 'x'), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Broken pipe");
    expect_no_child_left();
}

TEST_F(ChildProcess, StreamingHandsOverEveryLineOfBothPipes) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Lines are cut to 20 characters so the 20000-character line and the flood compare short. The
    // mutex guards the vector because lines from the two pipes may arrive concurrently.
    auto collect = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line.substr(0, 20));
    };
    // A line longer than one read, carriage returns, a last line without a line feed,
    // and a flood without any line feed that the reader must drain.
    auto exit_code = run_streaming(shell("printf 'one\\r\\n'; head -c 20000 /dev/zero | tr '\\000' 'a'; echo; "
                                         "printf 'err\\n' >&2; " + flood_stderr + "; printf 'last'; exit 4"),
                                   collect);
    ASSERT_TRUE(exit_code) << exit_code.error();
    EXPECT_EQ(*exit_code, 4);
    std::sort(lines.begin(), lines.end());
    // Sorting removes any dependence on how the two pipes interleave. The flood arrives as one
    // line of 0xFF bytes passed through unchanged, and "one" arrives without its carriage return.
    EXPECT_EQ(lines, (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaa", "err", "last", "one", std::string(20, '\xFF')}));
    expect_no_child_left();
}

} // namespace
} // namespace tq::process
