/*
 * Runs the built program as a child on an X display. xdotool finds its windows by process id,
 * reads their geometry, and clicks or unmaps them; /proc gives the environments of its WebKit
 * children. Each test gets a fresh temporary home from the fixture and starts the program with a
 * log named per run. Since windows and output appear late, tests poll with eventually(). The tests
 * cover handing a link to a running instance, restoring an oversized saved window, exiting on
 * termination signals, the tray menu, and what WebKit's processes inherit.
 */
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <sstream>

#include "core/json.h"
#include "lib/geometry.h"
#include "support/child_program.h"
#include "support/temp_home.h"

namespace tq::test {
namespace {

using namespace std::chrono_literals;

// Position and size as xdotool reports them. Any key missing from the output leaves its field at
// 0.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry geometry_of(const std::string& window) {
    Geometry geometry;
    // The --shell form prints KEY=value lines such as WIDTH=800. Each line is split at its first
    // '=' and parsed with atoi, so an unparsable value reads as 0.
    std::istringstream lines(run_capture("xdotool getwindowgeometry --shell " + window));
    std::string line;
    while (std::getline(lines, line)) {
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const int value = std::atoi(line.c_str() + equals + 1);
        if (key == "X") geometry.x = value;
        if (key == "Y") geometry.y = value;
        if (key == "WIDTH") geometry.width = value;
        if (key == "HEIGHT") geometry.height = value;
    }
    return geometry;
}

std::vector<std::string> windows_of(pid_t pid, bool only_visible) {
    // Lists one window id per line. stderr is discarded, so a process with no windows gives an
    // empty list rather than error text.
    std::istringstream lines(run_capture("xdotool search " + std::string(only_visible ? "--onlyvisible " : "") +
                                         "--pid " + std::to_string(pid) + " 2>/dev/null"));
    std::vector<std::string> windows;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) windows.push_back(line);
    }
    return windows;
}

// The main window is the one with the product's title; the tray icon is the small
// window the tray embeds.
std::optional<std::string> main_window(pid_t pid, bool only_visible) {
    for (const auto& window : windows_of(pid, only_visible)) {
        // getwindowname's output ends in a newline, hence the newline in the compared title. The
        // width test passes over small windows carrying the same title.
        if (run_capture("xdotool getwindowname " + window) == "Tessavel Quorvan\n" &&
            geometry_of(window).width > 200) {
            return window;
        }
    }
    return std::nullopt;
}

std::optional<std::string> tray_icon(pid_t pid) {
    for (const auto& window : windows_of(pid, true)) {
        auto geometry = geometry_of(window);
        // width > 0 skips windows whose geometry could not be read, which come back as all zeros.
        // Anything up to 64 by 64 counts as the tray icon.
        if (geometry.width > 0 && geometry.width <= 64 && geometry.height <= 64) return window;
    }
    return std::nullopt;
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t found = 0;
    // Searching resumes one past each match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
    return found;
}

// The environment of `parent`'s child named `name` (as /proc shows names, cut to 15
// characters), or nothing when it has none.
std::optional<std::string> child_environment(pid_t parent, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Only all-digit entries in /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        // The process name sits in parentheses and may itself contain ')' or spaces, so the last
        // ')' ends it. The state and parent pid follow after the two characters ") ".
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || stat.substr(open + 1, close - open - 1) != name) continue;
        std::ifstream environ_file(entry.path() / "environ");
        // environ holds NUL-terminated NAME=value entries, and callers match against that form.
        return std::string((std::istreambuf_iterator<char>(environ_file)), {});
    }
    return std::nullopt;
}

class WindowModeTest : public ::testing::Test {
protected:
    TempHome home;
    // The path of the built program that every test in this fixture starts.
    std::filesystem::path program = built_program("tessavel-quorvan");

    std::unique_ptr<ChildProgram> start(const std::vector<std::string>& arguments, const std::string& name) {
        return std::make_unique<ChildProgram>(program, arguments, home.path() / (name + ".log"));
    }
    // A running instance is taken as listening once this file exists under the home's run folder.
    bool listening() const { return std::filesystem::exists(home.path() / "run" / "dev.tessavel.quorvan.instance"); }
};

TEST_F(WindowModeTest, ASecondLaunchHandsItsLinkToTheFirstAndEnds) {
    auto first = start({"--background"}, "first");
    // Both the instance file and the tray icon must be up before the second launch, so that it
    // finds an instance to hand its link to.
    ASSERT_TRUE(eventually([&] { return listening() && tray_icon(first->pid()); }, 30s)) << first->output();
    EXPECT_FALSE(main_window(first->pid(), true)) << "started with --background, the window stays hidden";

    auto second = start({"TESSAVEL-QUORVAN://decision/42"}, "second");
    // Exit code 0 means the second launch handed off its link and ended, instead of staying as an
    // instance of its own.
    EXPECT_EQ(second->wait(20s), 0) << second->output();
    EXPECT_TRUE(first->wait_for_output("deep links: 1 queued", 10s)) << first->output();
    EXPECT_TRUE(eventually([&] { return main_window(first->pid(), true).has_value(); }, 10s));

    // Without a link the window still comes forward, and nothing more is queued.
    run_capture("xdotool windowunmap " + main_window(first->pid(), true).value_or("0"));
    // A launch with no link, made while the window is unmapped.
    auto third = start({"--background"}, "third");
    EXPECT_EQ(third->wait(20s), 0) << third->output();
    EXPECT_TRUE(eventually([&] { return main_window(first->pid(), true).has_value(); }, 10s));
    // Exactly one "deep links: " line shows that the third launch queued nothing.
    EXPECT_EQ(count(first->output(), "deep links: "), 1u) << first->output();
    // An empty result from wait(0ms) means the process is still running.
    EXPECT_FALSE(first->wait(0ms)) << "the first instance keeps running";
}

TEST_F(WindowModeTest, AnOversizedSavedWindowComesBackClampedAndCentred) {
    std::istringstream display(run_capture("xdotool getdisplaygeometry"));
    int screen_width = 0, screen_height = 0;
    display >> screen_width >> screen_height;
    ASSERT_GT(screen_width, 0);
    const auto folder = home.path() / ".config" / "dev.tessavel.quorvan";
    std::filesystem::create_directories(folder);
    // Saves a state as wide as the screen and 20 pixels shorter, at the origin, so the restore
    // must clamp it.
    std::ofstream(folder / ".window-state.json")
        << dump_json(Json{{"main", Json{{"width", screen_width}, {"height", screen_height - 20}, {"x", 0}, {"y", 0},
                                        {"maximized", false}, {"visible", true}, {"decorated", true},
                                        {"fullscreen", false}}}});

    auto app = start({}, "app");
    std::optional<std::string> window;
    ASSERT_TRUE(eventually([&] { return (window = main_window(app->pid(), true)).has_value(); }, 30s))
        << app->output();
    // The expected size is computed with the same clamp, from the saved size, the screen size and
    // a scale of 1.0.
    const auto expected = lib::oversize_clamp({double(screen_width), double(screen_height - 20)},
                                              {double(screen_width), double(screen_height)}, 1.0);
    ASSERT_TRUE(expected);
    Geometry geometry;
    // The size is polled because the window may reach its final geometry only after it first maps.
    EXPECT_TRUE(eventually(
        [&] {
            geometry = geometry_of(*window);
            return geometry.width == int(expected->width) && geometry.height == int(expected->height);
        },
        10s))
        << geometry.width << "x" << geometry.height;
    // Centred means equal margins: a 1920-wide screen with a 1536-wide window gives x = (1920 -
    // 1536) / 2 = 192.
    EXPECT_EQ(geometry.x, (screen_width - int(expected->width)) / 2);
    EXPECT_EQ(geometry.y, (screen_height - int(expected->height)) / 2);
}

TEST_F(WindowModeTest, TerminationSignalsEndTheProgramThroughItsExitWork) {
    const auto state = home.path() / ".config" / "dev.tessavel.quorvan" / ".window-state.json";
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // The state file is removed before each start, so its presence afterwards proves this run
        // wrote it.
        std::filesystem::remove(state);
        auto app = start({}, "app");
        ASSERT_TRUE(eventually([&] { return main_window(app->pid(), true).has_value(); }, 30s)) << app->output();
        ASSERT_EQ(::kill(app->pid(), signal_number), 0);
        // Exit code 0 shows the signal led through the normal exit work rather than killing the
        // process outright.
        EXPECT_EQ(app->wait(20s), 0) << app->output();
        EXPECT_TRUE(std::filesystem::exists(state)) << "the window state is saved on the way out";
    }
}

TEST_F(WindowModeTest, TrayClickShowsTheWindowAndQuitEndsWithZeroWhileHidden) {
    auto app = start({"--background"}, "app");
    std::optional<std::string> icon;
    ASSERT_TRUE(eventually([&] { return (icon = tray_icon(app->pid())).has_value(); }, 30s)) << app->output();
    ASSERT_FALSE(main_window(app->pid(), true));

    // A left click at 4,4 lands inside the small tray icon.
    run_capture("xdotool mousemove --window " + *icon + " 4 4 click 1");
    ASSERT_TRUE(eventually([&] { return main_window(app->pid(), true).has_value(); }, 10s));
    run_capture("xdotool windowunmap " + main_window(app->pid(), true).value_or("0"));
    ASSERT_TRUE(eventually([&] { return !main_window(app->pid(), true).has_value(); }, 10s));

    // The context click opens the menu; its last entry is Quit.
    EXPECT_TRUE(eventually(
        [&] {
            // A right click opens the menu, Up moves to its last entry (Quit), and Return chooses
            // it. The whole sequence repeats until the process exits, since the menu may not be
            // ready on the first try.
            run_capture("xdotool mousemove --window " + *icon + " 4 4 click 3 sleep 0.5 key Up sleep 0.2 key Return");
            return app->wait(2s).has_value();
        },
        20s));
    EXPECT_EQ(app->wait(0ms), 0);
}

TEST_F(WindowModeTest, WebKitsProcessesGetTheJavaScriptTuningButNotTheLibraryLoadSettings) {
    auto app = start({}, "app");
    // Waits for the page load so that WebKit's child processes exist before /proc is searched.
    ASSERT_TRUE(app->wait_for_output("window: page loaded", 30s)) << app->output();
    std::optional<std::string> environment;
    ASSERT_TRUE(eventually(
        [&] { return (environment = child_environment(app->pid(), "WebKitWebProces")).has_value(); }, 10s));
    for (const char* setting : {"JSC_thresholdForJITAfterWarmUp=10000", "JSC_thresholdForOptimizeAfterWarmUp=20000"}) {
        // Matching up to the trailing NUL requires the whole value, so "=10000" does not match
        // inside "=100000".
        EXPECT_NE(environment->find(std::string(setting) + '\0'), std::string::npos) << setting;
    }
    // What only the window library's load should see stays out of every child: WebKit's
    // TLS, through GIO and GnuTLS, relies on GnuTLS setting itself up as it loads.
    std::optional<std::string> network;
    ASSERT_TRUE(eventually([&] { return (network = child_environment(app->pid(), "WebKitNetworkPr")).has_value(); }, 10s));
    // Both WebKit children are checked.
    for (const auto* child : {&*environment, &*network}) {
        EXPECT_EQ(child->find("GNUTLS_NO_IMPLICIT_INIT="), std::string::npos);
    }
}

} // namespace
} // namespace tq::test
