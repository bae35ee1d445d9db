/*
 * Tests the page-facing commands that the http, shell and notifier modules register on a
 * CommandHarness app. Results are checked through the JSON answers, the recorded events and the
 * fake shell's records. The tests cover the fetch scope, the public cloud settings and a WebSocket
 * round trip against a node echo server. They also cover the opener and autostart in a temporary
 * home, app information, window commands and facts, and notification permission.
 */
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "notifier/commands.h"
#include "shell/commands.h"
#include "http/commands.h"
#include "support/command_harness.h"
#include "support/child_program.h"
#include "support/invoke.h"
#include "support/recording_events.h"
#include "support/temp_home.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;

class WebFacilitiesTest : public ::testing::Test, protected test::CommandHarness {
protected:
    void SetUp() override {
        http::register_commands(app);
        shell::register_commands(app);
        notifier::register_commands(app);
    }
};

TEST_F(WebFacilitiesTest, TheHttpScopeRefusesOtherHostsBeforeConnecting) {
    // A listener that would see any connection attempt.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free loopback port, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // None of these targets is in the scope, not even loopback on this port, so each call must
    // fail with the scope message.
    for (const std::string& url : {"https://127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "/",
                                  "https://localhost:" + port + "/api"}) {
        auto outcome = test::invoke(commands, "http_fetch", Json{{"url", url}});
        ASSERT_FALSE(outcome) << url;
        EXPECT_EQ(outcome.error(), "url not allowed on the configured scope: " + url);
    }
    // poll waits 200 ms for a pending connection; zero ready descriptors means no connection was
    // attempted.
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 200), 0) << "something connected";
    close(listener);
}

TEST_F(WebFacilitiesTest, CloudSettingsAnswerTheDeploymentsPublicValuesByTheirNames) {
    // TQ_DEPLOYMENT_FILE names the deployment JSON, and the six values must match it name for
    // name.
    std::ifstream file(TQ_DEPLOYMENT_FILE);
    const Json deployment = Json::parse(file);
    auto settings = test::invoke(commands, "cloud_settings", Json::object());
    ASSERT_TRUE(settings) << settings.error();
    for (const char* name : {"identity_base_url", "identity_client_id", "identity_logout_uri", "cloud_api_base_url",
                             "workflow_api_base_url", "default_coding_image"}) {
        EXPECT_EQ((*settings)[name], deployment[name]) << name;
    }
    // Nothing else leaves: the page gets what it needs to reach the cloud, no more.
    EXPECT_EQ(settings->size(), 6u);
}

TEST_F(WebFacilitiesTest, WebSocketCarriesThePagesUserAgentAndMessages) {
    auto folder = test::make_temp_dir();
    test::ChildProgram server("/usr/bin/node", {TQ_SOURCE_DIR "/tests/http/ws_echo_server.mjs"},
                              folder / "server.log");
    ASSERT_TRUE(server.wait_for_output("port ", 20s)) << server.output();
    auto text = server.output();
    // The port is the text after "port " up to the first newline of the output.
    const std::string port = text.substr(text.find("port ") + 5, text.find('\n') - text.find("port ") - 5);

    // The page's User-Agent header travels with the handshake; the echo server prints the
    // user-agent it received, which the next line waits for.
    auto id = test::invoke(commands, "ws_connect",
                           Json{{"url", "ws://127.0.0.1:" + port + "/relay?x=1"},
                                {"headers", Json{{"User-Agent", "TessavelQuorvan/0.1.61 (desktop)"}}}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(server.wait_for_output("user-agent: TessavelQuorvan/0.1.61 (desktop)\n", 10s)) << server.output();

    ASSERT_TRUE(test::invoke(commands, "ws_send", Json{{"id", *id}, {"message", Json{{"type", "text"}, {"data", "hello"}}}}));
    // Binary data travels in the JSON as encoded text, and the echo comes back with the same type
    // and data.
    ASSERT_TRUE(test::invoke(commands, "ws_send",
                             Json{{"id", *id}, {"message", Json{{"type", "binary"}, {"data", "AAEC"}}}}));
    // Waits up to 10 seconds for two message events, since the echoes come back asynchronously.
    ASSERT_TRUE(events.wait_for("websocket://message", 2, 10s));
    auto messages = events.named("websocket://message");
    EXPECT_EQ(messages[0].payload, (Json{{"id", *id}, {"type", "text"}, {"data", "hello"}}));
    EXPECT_EQ(messages[1].payload, (Json{{"id", *id}, {"type", "binary"}, {"data", "AAEC"}}));

    // A close with code 1000 and reason "bye" comes back as a third event, of type close.
    ASSERT_TRUE(test::invoke(commands, "ws_send",
                             Json{{"id", *id}, {"message", Json{{"type", "close"}, {"code", 1000}, {"reason", "bye"}}}}));
    ASSERT_TRUE(events.wait_for("websocket://message", 3, 10s));
    EXPECT_EQ(events.named("websocket://message")[2].payload["type"], "close") << dump_json(events.named("websocket://message")[2].payload);
    // The close ends the connection in the background, so sends are retried for up to 5 seconds
    // until one fails.
    EXPECT_TRUE(test::eventually([&] { return !test::invoke(commands, "ws_send", Json{{"id", *id}, {"message", Json{{"type", "text"}, {"data", "late"}}}}); }, 5s));

    // Only WebSocket schemes are taken; https gets its own error rather than a scope error.
    auto refused = test::invoke(commands, "ws_connect", Json{{"url", "https://127.0.0.1:" + port + "/"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a WebSocket URL: https://127.0.0.1:" + port + "/");
    std::filesystem::remove_all(folder);
}

TEST_F(WebFacilitiesTest, OpenerAndAutostartStayWithinTheirPermissions) {
    // TempHome gives the test its own home folder, so the autostart entry is written there.
    test::TempHome home;
    // A file URL, a script URL, a bare program path and a network share are all refused; only the
    // https link reaches the shell.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "smb://host/share"}) {
        auto outcome = test::invoke(commands, "opener_open_url", Json{{"url", url}});
        ASSERT_FALSE(outcome) << url;
    }
    EXPECT_TRUE(test::invoke(commands, "opener_open_url", Json{{"url", "https://tessavel.dev/help"}}));
    EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://tessavel.dev/help"});

    EXPECT_EQ(*test::invoke(commands, "autostart_is_enabled"), Json(false));
    ASSERT_TRUE(test::invoke(commands, "autostart_enable"));
    EXPECT_EQ(*test::invoke(commands, "autostart_is_enabled"), Json(true));
    const auto entry = home.path() / ".config" / "autostart" / "dev.tessavel.quorvan.desktop";
    std::ifstream in(entry);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The entry's command line ends with the --background flag.
    EXPECT_NE(content.find(" --background\n"), std::string::npos) << content;
    ASSERT_TRUE(test::invoke(commands, "autostart_disable"));
    EXPECT_EQ(*test::invoke(commands, "autostart_is_enabled"), Json(false));
    // Disabling deletes the entry file.
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(WebFacilitiesTest, AppInfoNamesTheVersionAndTheLogFolderOfThisHome) {
    test::TempHome home;
    auto info = test::invoke(commands, "app_info");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["name"], "Tessavel Quorvan");
    EXPECT_EQ((*info)["version"], "0.1.61");
    // The log folder sits under the temporary home's .local/share, so it follows HOME rather than
    // a fixed path.
    EXPECT_EQ((*info)["log_folder"], (home.path() / ".local/share/dev.tessavel.quorvan/logs").string());
}

// Each refusal names the argument and the command, then a reason: a missing key, a string where a
// number belongs, a height outside 1 to 100000, or a theme other than light, dark or null.
TEST_F(WebFacilitiesTest, WindowControlsCheckTheirArgumentsBeforeTouchingTheWindow) {
    const struct {
        const char* command;
        Json args;
        const char* error;
    } refused[] = {
        {"window_set_size", Json{{"height", 700}}, "invalid args `width` for command `window_set_size`: command window_set_size missing required key width"},
        {"window_set_size", Json{{"width", "1000"}, {"height", 700}},
         "invalid args `width` for command `window_set_size`: invalid type: a string, expected a number"},
        {"window_set_size", Json{{"width", 1000}, {"height", 0}},
         "invalid args `height` for command `window_set_size`: expected a size from 1 to 100000 logical pixels"},
        {"window_set_theme", Json{{"theme", "blue"}},
         "invalid args `theme` for command `window_set_theme`: expected light, dark or null"},
        {"window_monitor_from_point", Json{{"x", 5}}, "invalid args `y` for command `window_monitor_from_point`: command window_monitor_from_point missing required key y"},
    };
    for (const auto& call : refused) {
        auto outcome = test::invoke(commands, call.command, call.args);
        ASSERT_FALSE(outcome) << call.command << " " << call.args;
        EXPECT_EQ(outcome.error(), call.error);
    }
    // No refused call reached the window.
    EXPECT_TRUE(shell.window_changes.empty());

    // A fractional width of 1000.4 is recorded as 1000, in "size 1000x700".
    ASSERT_TRUE(test::invoke(commands, "window_set_size", Json{{"width", 1000.4}, {"height", 700}}));
    ASSERT_TRUE(test::invoke(commands, "window_toggle_maximize"));
    ASSERT_TRUE(test::invoke(commands, "window_start_dragging"));
    EXPECT_EQ(*test::invoke(commands, "window_theme"), Json("light"));
    ASSERT_TRUE(test::invoke(commands, "window_set_theme", Json{{"theme", "dark"}}));
    EXPECT_EQ(*test::invoke(commands, "window_theme"), Json("dark"));
    // A null theme returns to the desktop's theme, recorded as "theme desktop", and reads as light
    // again here.
    ASSERT_TRUE(test::invoke(commands, "window_set_theme", Json{{"theme", nullptr}}));
    EXPECT_EQ(*test::invoke(commands, "window_theme"), Json("light"));
    EXPECT_EQ(shell.window_changes, (std::vector<std::string>{"size 1000x700", "toggle maximize", "drag", "theme dark",
                                                              "theme desktop"}));
    EXPECT_EQ(*test::invoke(commands, "window_monitor_from_point", Json{{"x", -1}, {"y", 0}}), Json(nullptr));
}

// The page reads the shell's window and monitor facts in one JSON shape, member order
// included.
TEST_F(WebFacilitiesTest, WindowFactsReachThePageAsJson) {
    // The monitor's name, rectangle, scale and primary flag become the name, position, size,
    // scale_factor and primary members in the strings below.
    const lib::Monitor screen{"DP-1", {0, 0, 2560, 1440}, 2, true};
    shell.window_info = lib::WindowInfo{.title = "Tessavel Quorvan", .scale_factor = 2, .inner = {10, 20, 1920, 1200},
                                        .outer = {8, 0, 1924, 1222}, .visible = true, .focused = false,
                                        .maximized = true, .minimized = false, .fullscreen = false, .decorated = true,
                                        .resizable = true, .current_monitor = screen, .monitors = {screen}};
    const std::string monitor = R"({"name":"DP-1","position":{"x":0,"y":0},"size":{"width":2560,"height":1440},)"
                                R"("scale_factor":2,"primary":true})";
    auto info = test::invoke(commands, "window_info");
    ASSERT_TRUE(info) << info.error();
    // The label "main" comes from the command, not from window_info. The comparison is of the
    // dumped text, so member order counts as much as the values.
    EXPECT_EQ(info->dump(), R"({"label":"main","title":"Tessavel Quorvan","scale_factor":2,)"
                            R"("inner":{"x":10,"y":20,"width":1920,"height":1200},)"
                            R"("outer":{"x":8,"y":0,"width":1924,"height":1222},"visible":true,"focused":false,)"
                            R"("maximized":true,"minimized":false,"fullscreen":false,"decorated":true,"resizable":true,)"
                            R"("current_monitor":)" + monitor + R"(,"monitors":[)" + monitor + "]}");
    EXPECT_EQ(test::invoke(commands, "window_cursor_position")->dump(), R"({"x":10,"y":20})");
    // The monitor for a point comes from the fake shell's own answer named "fake", not from the
    // monitors set in window_info above.
    EXPECT_EQ(test::invoke(commands, "window_monitor_from_point", Json{{"x", 5}, {"y", 5}})->dump(),
              R"({"name":"fake","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
              R"("scale_factor":1,"primary":true})");
}

// Both the state query and the request answer granted when the shell reports a notification
// service, and denied when it does not.
TEST_F(WebFacilitiesTest, NotificationPermissionFollowsTheNotificationService) {
    for (bool service : {true, false}) {
        shell.notification_service = service;
        for (const char* command : {"notification_permission_state", "notification_request_permission"}) {
            EXPECT_EQ(*test::invoke(commands, command), Json(service ? "granted" : "denied")) << command;
        }
    }
}

} // namespace
} // namespace tq::http
