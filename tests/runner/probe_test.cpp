#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "runner/probe.h"
#include "support/stand_in_tools.h"

namespace tq::runner {
namespace {

using namespace std::chrono_literals;

// waitpid on any child with WNOHANG fails with ECHILD only when the process has no children at
// all, so an unreaped probe, such as the hung one, makes this fail.
void expect_no_child_left() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Probe, QuickProbeAndVersion) {
    test::StandInTools tools;
    auto blank_first = tools.add("blank-first", "printf '\\n   \\n  tool " + std::string(100, 'v') + "  \\nsecond\\n'");
    auto hangs = tools.add("hangs", "sleep 30");
    auto fails = tools.add("fails", "echo 1.0; exit 1");
    auto garbled = tools.add("garbled", "printf 'v\\377\\n'");
    auto silent = tools.add("silent", "exit 0");

    // Leading blank lines are skipped and the first line is trimmed and cut to 80 characters:
    // "tool " is 5, plus 75 v's.
    EXPECT_EQ(tool_version(blank_first), "tool " + std::string(75, 'v'));
    EXPECT_EQ(tool_version(hangs, 200ms), std::nullopt);
    // A non-zero exit gives no version even though the tool printed one.
    EXPECT_EQ(tool_version(fails), std::nullopt);
    EXPECT_EQ(tool_version(garbled), std::nullopt);
    EXPECT_EQ(tool_version(silent), std::nullopt);
    // quick_probe returns the raw output, leading blank lines and all, and passes the given
    // arguments.
    EXPECT_EQ(quick_probe(blank_first, {"list", "--json"}, 5s)->substr(0, 4), "\n   ");
    EXPECT_EQ(tools.invocations("blank-first").back().args, (std::vector<std::string>{"list", "--json"}));
    expect_no_child_left();
}

} // namespace
} // namespace tq::runner
