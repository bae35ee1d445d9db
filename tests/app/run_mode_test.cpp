/*
 * Tests how the program picks its run mode and background flag from argv. It also runs the built
 * executable in relay mode to check that the loader initializes only the C and C++ runtime
 * libraries there.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <vector>

#include "app/run_mode.h"
#include "support/temp_home.h"

namespace tq::app {
namespace {

// Relay needs argv[1] to be exactly "mcp": case, spaces and suffixes all count. "--background" is
// matched exactly but at any position, even argv[0], and it does not make argv[1] count as the
// mode.
TEST(RunMode, OnlyAnExactFirstArgumentSelectsTheRelay) {
    struct Case {
        std::vector<const char*> argv;
        RunMode mode;
        bool background;
    } cases[] = {
        {{"tq", "mcp"}, RunMode::Relay, false},
        {{"tq", "mcp", "--background"}, RunMode::Relay, true},
        {{"tq", "MCP"}, RunMode::Window, false},
        {{"tq", "mcp2"}, RunMode::Window, false},
        {{"tq", " mcp"}, RunMode::Window, false},
        {{"tq", "--background", "mcp"}, RunMode::Window, true},
        {{"tq"}, RunMode::Window, false},
        {{"--background"}, RunMode::Window, true},
        {{"tq", "--background=1"}, RunMode::Window, false},
    };
    for (const auto& c : cases) {
        std::span<const char* const> argv(c.argv.data(), c.argv.size());
        // The trace names argv[1], or "(none)" when there is none.
        EXPECT_EQ(run_mode(argv), c.mode) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
        EXPECT_EQ(background_start(argv), c.background);
    }
}

// The real executable in relay mode: it drains its input, ends with 0 and never maps
// the GUI libraries.
TEST(RunMode, RelayModeExitsZeroWithoutGuiLibraries) {
    auto exe = test::built_program("tessavel-quorvan");
    // Empty input: relay mode reads until end of input and should then exit.
    std::string command = exe.string() + " mcp < /dev/null";
    int status = std::system(command.c_str());
    // A death by signal fails here, before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // LD_DEBUG=libs makes the loader report each library it loads to stderr, which is merged into
    // the pipe. grep exits with 0 only when some line matches, so a nonzero status means none of
    // these names appeared.
    std::string maps = "sh -c 'printf \"\" | LD_DEBUG=libs " + exe.string() + " mcp 2>&1' | grep -E 'gtk|webkit|curl|secp256k1|ssl|archive' ";
    EXPECT_NE(std::system(maps.c_str()), 0) << "relay mode loaded a library it must not";
}

// Relay mode starts with the C and C++ runtimes alone: every library the loader
// initializes is one of them.
TEST(RunMode, RelayModeMapsOnlyTheRuntimeLibraries) {
    auto exe = test::built_program("tessavel-quorvan");
    // Of the loader's output, sed keeps only the path from each "calling init:" line: one line per
    // initialized library.
    std::string command = "printf '' | LD_DEBUG=libs " + exe.string() + " mcp 2>&1 | sed -n 's/.*calling init: //p'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) listing += buffer;
    // The status is that of the pipeline, so the shell command itself must succeed.
    ASSERT_EQ(pclose(pipe), 0);
    // A sanitizer build brings its sanitizers' runtimes along.
    const std::regex runtime(R"(.*/(ld-linux-[^/]*|libc|libstdc\+\+|libm|libgcc_s|libasan|libubsan|libtsan)\.so[.0-9]*)");
    std::istringstream lines(listing);
    int libraries = 0;
    for (std::string line; std::getline(lines, line);) {
        ++libraries;
        EXPECT_TRUE(std::regex_match(line, runtime)) << "relay mode maps " << line;
    }
    // Requires at least one line, so the test cannot pass when the loader prints no listing at
    // all.
    EXPECT_GT(libraries, 0) << "no library listing from the loader";
}

} // namespace
} // namespace tq::app
