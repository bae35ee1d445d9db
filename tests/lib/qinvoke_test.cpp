#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "core/json.h"
#include "support/temp_home.h"

namespace tq {
namespace {

// Runs the developer tool with the given input lines and returns its output lines. A
// wrapper runs it as `<wrapper> <qinvoke>` (the shell's $0 in the wrapper).
std::vector<Json> run_qinvoke(const std::string& input, const std::string& wrapper = "") {
    auto folder = test::make_temp_dir();
    auto in = folder / "in.jsonl";
    std::ofstream(in) << input;
    std::string command = wrapper + " " + test::built_program("qinvoke").string() + " < " + in.string();
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<Json> lines;
    char buffer[65536];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        auto parsed = parse_json(buffer);
        EXPECT_TRUE(parsed) << buffer;
        if (parsed) lines.push_back(*parsed);
    }
    EXPECT_EQ(pclose(pipe), 0);
    std::filesystem::remove_all(folder);
    return lines;
}

TEST(Qinvoke, LogRecordsStayOutOfTheAnswers) {
    // Declining the save dialog is logged; every line of standard output is still JSON.
    auto lines = run_qinvoke(R"({"cmd":"save_download","raw":"aGk=","headers":{"x-file-name":"a.txt"}})" "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Json({{"shell", "save_dialog"}, {"name", "a.txt"}}));
    EXPECT_EQ(lines[1], Json({{"ok", nullptr}}));
}

TEST(Qinvoke, RunsCommandsAndReportsAnswersAndShellActions) {
    auto lines = run_qinvoke(
        "{\"cmd\":\"wisp_user_agent\"}\n"
        "{\"cmd\":\"no_such_command\",\"id\":7}\n"
        "not json\n"
        "{\"cmd\":\"show_window\",\"args\":{}}\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], Json({{"ok", "TessavelQuorvan/0.1.61 (desktop)"}}));
    EXPECT_EQ(lines[1], Json({{"err", "Command no_such_command not found"}, {"id", 7}}));
    EXPECT_TRUE(lines[2].contains("err"));
    EXPECT_EQ(lines[3], Json({{"shell", "show_main_window"}}));
    EXPECT_EQ(lines[4], Json({{"ok", nullptr}}));
}

// Without /proc the program cannot read its own path: the command answers with the
// system's reason, not a made-up sentence.
TEST(Qinvoke, AnUnknownOwnPathIsAnsweredWithTheSystemsText) {
    const std::string hide_proc = "unshare --mount --propagation private sh -c 'mount -t tmpfs none /proc && exec \"$0\"'";
    if (std::system((hide_proc + " true >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "hiding /proc needs a mount namespace (root)";
    }
    auto lines = run_qinvoke("{\"cmd\":\"mcp_executable\"}\n", hide_proc);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Json({{"err", "No such file or directory"}}));
}

} // namespace
} // namespace tq
