// wisp_open through the command surface against a scripted workflow API on loopback.
#include <future>
#include <gtest/gtest.h>

#include "core/log.h"
#include "lib/app.h"
#include "support/http_server.h"
#include "support/recording_events.h"
#include "support/secrets.h"
#include "support/temp_home.h"
#include "wisp/commands.h"

namespace tq::wisp {
namespace {

using test::HttpAnswer;
using test::HttpExchange;

// Secret 3 and its x-only public key.
constexpr std::string_view credential = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view public_key = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// The body is the dumped JSON; the content type is left to HttpAnswer's default.
HttpAnswer json_answer(const Json& body, unsigned status = 200) { return HttpAnswer{.status = status, .body = body.dump()}; }
// text/html with a non-JSON body lets the tests check how the client treats answers it cannot
// parse.
HttpAnswer text_answer(std::string body, unsigned status = 200) {
    return HttpAnswer{.status = status, .body = std::move(body), .content_type = "text/html"};
}

Json enabled_bootstrap() {
    return Json::parse(R"({"enabled":true,"entrypoints":{"open":"chat.open"},"relay_url":"wss://relay.test"})");
}

// finished and running share workflow_id "wf-1", which the client then uses in the poll and reveal
// paths.
Json finished(Json state_data) {
    return Json{{"workflow_id", "wf-1"}, {"is_terminal", true}, {"terminal_status", "success"}, {"state_data", std::move(state_data)}};
}

// state_data defaults to null, so a running answer carries no credential unless one is given.
Json running(Json state_data = nullptr) {
    return Json{{"workflow_id", "wf-1"}, {"is_terminal", false}, {"state_data", std::move(state_data)}};
}

// What the workflow API answers, step by step; the last poll answer repeats.
struct Script {
    // Each default field serves the success path: chat enabled, a start that finishes at once with
    // a matching key, and harmless poll and reveal answers.
    HttpAnswer bootstrap = json_answer(enabled_bootstrap());
    HttpAnswer start = json_answer(finished(Json{{"public_key", public_key}, {"temporary_view_token", credential}}));
    // With a single entry, every poll gets this same running answer.
    std::vector<HttpAnswer> polls = {json_answer(running())};
    HttpAnswer reveal = json_answer(Json{{"revealed", Json::object()}});
};

// The connection map is shared with the commands, so tests can check after each open whether the
// entry under "chat-1" was replaced or kept.
class WispOpen : public ::testing::Test {
protected:
    void SetUp() override {
        // This credential differs from the one the script serves, so a replaced signer shows up as
        // a changed public key.
        earlier = ChatSigner::from_credential(std::string(63, '0') + "1").value();
        connections->insert("chat-1", earlier);
    }

    // Serves the script and opens "chat-1" through the command.
    Result<Json> open(const Script& script, Json args = Json{{"connection", "chat-1"}, {"clientKey", "tessavel_key 1+2"},
                                                             {"token", "tok-1"}, {"displayName", "Ann Lee"}}) {
        // The server's handler may run on another thread, so the poll counter is atomic.
        std::atomic<std::size_t> polls{0};
        test::HttpServer server([&](const HttpExchange& request) -> HttpAnswer {
            // Requests are routed by method and target. Start and reveal are POSTs and polls are
            // GETs, so the reveal path never reaches the poll branch. Unknown paths get an HTML
            // 404.
            if (request.target.starts_with("/api/auth/end-user/chat?")) return script.bootstrap;
            if (request.method == "POST" && request.target == "/api/workflows/start") return script.start;
            if (request.method == "POST" && request.target.ends_with("/reveal")) return script.reveal;
            if (request.method == "GET" && request.target.starts_with("/api/workflows/")) {
                // The count is clamped to the last entry. With three poll answers, polls 0, 1 and
                // 2 get them in turn and every later poll gets the third again.
                std::size_t n = polls++;
                return script.polls[std::min(n, script.polls.size() - 1)];
            }
            return text_answer("not here", 404);
        });
        lib::Runtime runtime{1};
        lib::Commands commands{runtime};
        test::RecordingEvents events;
        test::FakeShell shell;
        lib::App app{commands, events, shell, runtime};
        // A trailing slash is added to the base URL; the expected targets show the client still
        // requests single-slash paths. base_url_override replaces the server entirely.
        WorkflowApi api{.base_url = base_url_override.value_or(server.base_url() + "/"),
                        .request_timeout = std::chrono::milliseconds(request_timeout),
                        .open_deadline = std::chrono::milliseconds(300),
                        .poll_interval = std::chrono::milliseconds(20),
                        .ca_file = {}};
        register_commands(app, connections, api);
        std::promise<Result<Json>> answered;
        auto future = answered.get_future();
        commands.invoke(lib::Call{.command = "wisp_open", .args = std::move(args), .body = {}, .headers = {}},
                        lib::Reply([&](Result<Json> outcome) { answered.set_value(std::move(outcome)); }));
        auto outcome = future.get();
        // The requests are copied once the command has answered, before the server is destroyed at
        // return.
        requests = server.requests();
        return outcome;
    }

    // Each request is rendered as "METHOD target" so tests can compare the whole order of requests
    // in one check.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.method + " " + r.target);
        return out;
    }

    std::shared_ptr<Connections> connections = std::make_shared<Connections>();
    std::shared_ptr<const ChatSigner> earlier;
    std::vector<HttpExchange> requests;
    int request_timeout = 5000;
    std::optional<std::string> base_url_override;
};

// nested_lookup passes over null and empty-string matches (row two). A match at the top beats a
// nested one (row one), and a hit under an earlier member beats a shallower hit under a later one
// (row three). It reaches four levels down but not five, and it never searches inside arrays.
TEST(NestedLookup, FourLevelsDeepDepthFirstWithoutArrays) {
    struct Case {
        const char* document;
        std::optional<std::string> found;
    } cases[] = {
        {R"({"x":"top","a":{"x":"inner"}})", "top"},
        {R"({"x":null,"y":1,"a":{"x":""},"b":{"x":"second"}})", "second"},
        {R"({"a":{"c":{"x":"deep first"}},"b":{"x":"shallow later"}})", "deep first"},
        {R"({"a":{"b":{"c":{"d":{"x":"four below"}}}}})", "four below"},
        {R"({"a":{"b":{"c":{"d":{"e":{"x":"five below"}}}}}})", std::nullopt},
        {R"({"a":[{"x":"in an array"}]})", std::nullopt},
        {R"(["x"])", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json document = Json::parse(c.document);
        const Json* found = nested_lookup(document, "x");
        // Every non-null result in these rows is text, so get<std::string> is used directly.
        EXPECT_EQ(found ? std::optional<std::string>(found->get<std::string>()) : std::nullopt, c.found) << c.document;
    }
}

// A terminal start that already holds the credential and a matching public key completes in
// exactly two requests.
TEST_F(WispOpen, TerminalStartWithTheCredentialNeedsNoPollNorReveal) {
    Script script;
    script.start = json_answer(finished(Json::parse(R"({
        "public_key": "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
        "session": {"temporary_view_token": "0000000000000000000000000000000000000000000000000000000000000003", "relay": "r"},
        "items": [{"temporary_view_token": "x", "keep": 1}, [{"temporary_view_token": "y"}]]})")));
    auto opened = open(script);
    ASSERT_TRUE(opened) << opened.error();

    // The result echoes the bootstrap and the state data. Every temporary_view_token member is
    // stripped at any depth, even inside nested arrays, which leaves empty objects behind.
    EXPECT_EQ(dump_json(*opened), dump_json(Json::parse(R"({
        "public_key": "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
        "bootstrap": {"enabled": true, "entrypoints": {"open": "chat.open"}, "relay_url": "wss://relay.test"},
        "state_data": {"public_key": "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
                       "session": {"relay": "r"}, "items": [{"keep": 1}, [{}]]}})")));
    // The clientKey is form-encoded in the query string: the space becomes '+' and the '+' becomes
    // %2B.
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/auth/end-user/chat?client_key=tessavel_key+1%2B2",
                                                   "POST /api/workflows/start"}));

    const auto& bootstrap = requests[0];
    EXPECT_EQ(bootstrap.headers.at("user-agent"), "TessavelQuorvan/0.1.61 (desktop)");
    // The bootstrap is anonymous, while the start carries the person's token as a bearer
    // credential.
    EXPECT_FALSE(bootstrap.headers.contains("authorization"));
    const auto& start = requests[1];
    EXPECT_EQ(start.headers.at("authorization"), "Bearer tok-1");
    EXPECT_EQ(start.headers.at("content-type"), "application/json");
    EXPECT_EQ(start.headers.at("user-agent"), "TessavelQuorvan/0.1.61 (desktop)");
    // The start body is compared as exact text, so its key order and the wait_ms value are part of
    // what the test pins.
    EXPECT_EQ(start.body, R"({"workflow_type":"chat.open","initial_data":{"display_name":"Ann Lee"},"triggered_by":"api","wait_ms":20000})");

    // The new signer replaced the earlier one under the key.
    EXPECT_EQ(connections->find("chat-1").value()->public_key(), public_key);
}

// The start is unfinished and carries only a "[VAULT:...]" placeholder, so the client has to poll
// and then reveal. An HTML poll answer is tolerated, and polling continues.
TEST_F(WispOpen, PollsPastPlaceholdersAndTakesThePrefixedRevealedCredential) {
    Script script;
    script.start = json_answer(running(Json{{"temporary_view_token", "[VAULT:abc]"}}));
    script.polls = {text_answer("<html>busy</html>"), json_answer(running()),
                    json_answer(finished(Json{{"public_key", public_key}, {"temporary_view_token", "[VAULT:abc]"}}))};
    // The placeholder under the vault-prefixed name is passed over, and the real value is taken
    // from the other name that ends in ".temporary_view_token".
    script.reveal = json_answer(Json{{"revealed", Json{{"note", "n"},
                                                       {"vault.temporary_view_token", "[VAULT:abc]"},
                                                       {"open_step.temporary_view_token", credential}}}});
    auto opened = open(script, Json{{"connection", "chat-1"}, {"clientKey", "k"}, {"token", "tok-2"}, {"displayName", "  "}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["state_data"], (Json{{"public_key", public_key}}));
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/auth/end-user/chat?client_key=k", "POST /api/workflows/start",
                                                   "GET /api/workflows/wf-1", "GET /api/workflows/wf-1",
                                                   "GET /api/workflows/wf-1", "POST /api/workflows/wf-1/reveal"}));
    EXPECT_EQ(Json::parse(requests[1].body)["initial_data"], Json::object());
    const auto& reveal = requests.back();
    EXPECT_EQ(reveal.headers.at("authorization"), "Bearer tok-2");
    // The reveal is a POST with an empty body and no content type.
    EXPECT_FALSE(reveal.headers.contains("content-type"));
    EXPECT_EQ(reveal.body, "");
    // Every request from the start onward carries the bearer token.
    for (std::size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i].headers.at("authorization"), "Bearer tok-2");
    EXPECT_EQ(connections->find("chat-1").value()->public_key(), public_key);
}

// The person's token and the chat credential stay in memory: no log record and no
// file of the program holds them, whether the open succeeds or fails late.
TEST_F(WispOpen, NeitherTokenNorCredentialReachesALogOrAFile) {
    // Logging is set up inside a temporary home, so files_holding can scan every file the program
    // writes there.
    test::TempHome home;
    log::init(home.path() / "logs");
    const std::string token = "tok-5e1f-SECRET-person";
    auto args = Json{{"connection", "chat-1"}, {"clientKey", "k"}, {"token", token}, {"displayName", "Ann"}};
    ASSERT_TRUE(open(Script{}, args));
    Script mismatch;
    // An upper-case public key makes the second open fail after the credential has been obtained,
    // which covers the late-failure case.
    std::string upper(public_key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    mismatch.start = json_answer(finished(Json{{"public_key", upper}, {"temporary_view_token", credential}}));
    auto refused = open(mismatch, args);
    ASSERT_FALSE(refused);
    // The refusal's error text must not echo the credential.
    EXPECT_EQ(refused.error().find(credential), std::string::npos);
    // Flushing puts any buffered log records on disk before the files are scanned.
    log::module("wisp")->flush();
    for (const std::string_view secret : {std::string_view(token), credential}) {
        EXPECT_EQ(test::files_holding(home.path(), secret), std::vector<std::string>{}) << secret;
    }
}

// Each row fails at a different step. Pointer equality then proves the very same earlier signer
// object is still stored under "chat-1".
TEST_F(WispOpen, EveryFailureLeavesTheEarlierConnection) {
    auto with = [](auto change) {
        Script script;
        change(script);
        return script;
    };
    // This object has no workflow_id, so the client cannot poll.
    const Json unfinished_without_id = Json{{"is_terminal", false}};
    struct Case {
        std::string name;
        Script script;
        std::string error;
    } cases[] = {
        {"status with code", with([](Script& s) { s.bootstrap = json_answer(Json{{"code", "unknown_client"}}, 404); }),
         "chat_bootstrap_failed: HTTP 404 (unknown_client)"},
        {"status without JSON", with([](Script& s) { s.bootstrap = text_answer("<h1>down</h1>", 503); }), "chat_bootstrap_failed: HTTP 503"},
        {"first detail member not text",
         with([](Script& s) { s.bootstrap = json_answer(Json{{"code", nullptr}, {"message", "m"}}, 403); }),
         "chat_bootstrap_failed: HTTP 403"},
        {"detail from message", with([](Script& s) { s.start = json_answer(Json{{"message", "expired"}}, 401); }),
         "chat_open_failed: HTTP 401 (expired)"},
        {"no entrypoint", with([](Script& s) { s.bootstrap = json_answer(Json{{"enabled", true}}); }), "chat_not_enabled"},
        {"empty entrypoint", with([](Script& s) { s.bootstrap = json_answer(Json{{"enabled", true}, {"entrypoints", {{"open", ""}}}}); }),
         "chat_not_enabled"},
        {"enabled as text", with([](Script& s) { s.bootstrap = json_answer(Json{{"enabled", "true"}, {"entrypoints", {{"open", "o"}}}}); }),
         "chat_not_enabled"},
        {"bootstrap not JSON", with([](Script& s) { s.bootstrap = text_answer("<html/>"); }), "chat_not_enabled"},
        {"start not JSON", with([](Script& s) { s.start = text_answer("<html/>"); }), "chat_open_failed: no workflow id"},
        {"unfinished without id", with([&](Script& s) { s.start = json_answer(unfinished_without_id); }), "chat_open_failed: no workflow id"},
        {"nested failure reason",
         with([](Script& s) {
             // The failure reason sits two levels down in state_data, and the nested lookup finds
             // it.
             s.start = json_answer(Json{{"workflow_id", "wf-1"}, {"is_terminal", true}, {"terminal_status", "failed"},
                                        {"state_data", {{"step", {{"failure_reason", "quota exceeded"}}}}}});
         }),
         "chat_open_failed: quota exceeded"},
        {"no failure reason",
         with([](Script& s) {
             s.start = json_answer(running());
             // terminal_status is compared case-sensitively. "Success" counts as a failure, and
             // with no failure_reason the error ends in "unknown".
             s.polls = {json_answer(Json{{"workflow_id", "wf-1"}, {"is_terminal", true}, {"terminal_status", "Success"}})};
         }),
         "chat_open_failed: unknown"},
        {"poll status", with([](Script& s) {
             s.start = json_answer(running());
             s.polls = {json_answer(Json{{"error", "gone"}}, 502)};
         }),
         "chat_open_failed: HTTP 502 (gone)"},
        {"reveal status", with([](Script& s) {
             // A finished state without a credential makes the client ask for a reveal, whose 403
             // is reported under the reveal label.
             s.start = json_answer(finished(Json{{"public_key", public_key}}));
             s.reveal = json_answer(Json{{"code", "forbidden"}}, 403);
         }),
         "chat_reveal_failed: HTTP 403 (forbidden)"},
        {"reveal has only placeholders", with([](Script& s) {
             s.start = json_answer(finished(Json{{"public_key", public_key}, {"temporary_view_token", "[VAULT:1]"}}));
             // Only names equal to, or ending in ".", temporary_view_token count. The plural name
             // holding the real value is ignored, and the remaining placeholder counts as missing.
             s.reveal = json_answer(Json{{"revealed", {{"temporary_view_token", "[VAULT:1]"}, {"temporary_view_tokens", credential}}}});
         }),
         "chat_credential_missing"},
        {"reveal not an object", with([](Script& s) {
             s.start = json_answer(finished(Json{{"public_key", public_key}}));
             // A revealed value that is an array rather than an object yields no credential.
             s.reveal = json_answer(Json{{"revealed", Json::array({credential})}});
         }),
         "chat_credential_missing"},
        {"credential not a key", with([](Script& s) {
             // "abc" cannot be made into a signer, so the signer's own error code comes through.
             s.start = json_answer(finished(Json{{"public_key", public_key}, {"temporary_view_token", "abc"}}));
         }),
         "private_key_invalid"},
        {"public key in upper case", with([](Script& s) {
             // The public keys are compared as exact text, so upper-case hex of the right key is
             // still a mismatch.
             std::string upper(public_key);
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s.start = json_answer(finished(Json{{"public_key", upper}, {"temporary_view_token", credential}}));
         }),
         "chat_credential_mismatch"},
        {"no public key", with([](Script& s) { s.start = json_answer(finished(Json{{"temporary_view_token", credential}})); }),
         "chat_credential_mismatch"},
    };
    for (const auto& c : cases) {
        auto outcome = open(c.script);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.error) << c.name;
        EXPECT_EQ(connections->find("chat-1").value(), earlier) << c.name;
    }
}

TEST_F(WispOpen, TimesOutAtTheFirstCheckAfterTheDeadline) {
    Script script;
    // Start and every poll stay unfinished, so only the 300 ms open deadline can end the loop.
    script.start = json_answer(running());
    auto began = std::chrono::steady_clock::now();
    auto outcome = open(script);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "chat_open_timeout");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // It kept polling until then, and every poll came after the start.
    EXPECT_GE(requests.size(), 2u + 2u);
    EXPECT_EQ(requests[1].target, "/api/workflows/start");
    EXPECT_EQ(requests.back().target, "/api/workflows/wf-1");
}

TEST_F(WispOpen, TransportFailuresCarryTheClientTextOrTheStepLabel) {
    Script truncated;
    // A body cut off mid-JSON fails as a transport or parse error. The step label is kept, but
    // there is no HTTP status.
    truncated.start = HttpAnswer{.status = 200, .body = R"({"workflow_id":)", .truncate = true};
    auto outcome = open(truncated);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("chat_open_failed: ")) << outcome.error();
    EXPECT_EQ(outcome.error().find("HTTP "), std::string::npos) << outcome.error();

    // open reads request_timeout when it builds the API settings, so this shorter timeout applies
    // to every call below.
    request_timeout = 200;
    Script slow;
    // The bootstrap answers after 1500 ms, far past the 200 ms timeout. The client's own error
    // text comes back without any step label.
    slow.bootstrap.delay = std::chrono::milliseconds(1500);
    outcome = open(slow);
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().starts_with("chat_")) << outcome.error();
    EXPECT_EQ(connections->find("chat-1").value(), earlier);

    // The override persists for the rest of this test. The closed port means nothing is ever
    // recorded on the scripted server.
    base_url_override = "http://127.0.0.1:" + std::to_string(test::closed_port());
    outcome = open(Script{});
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().starts_with("chat_")) << outcome.error();
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(connections->find("chat-1").value(), earlier);
}

TEST_F(WispOpen, ArgumentsAreDecodedBeforeAnyRequest) {
    auto outcome = open(Script{}, Json{{"connection", "chat-1"}, {"clientKey", "k"}});
    ASSERT_FALSE(outcome);
    // A missing token is reported in this exact wording, before any request.
    EXPECT_EQ(outcome.error(), "invalid args `token` for command `wisp_open`: command wisp_open missing required key token");
    EXPECT_TRUE(requests.empty());
    // A number where displayName expects text is also refused during decoding, again with no
    // request sent.
    outcome = open(Script{}, Json{{"connection", "chat-1"}, {"clientKey", "k"}, {"token", "t"}, {"displayName", 3}});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("invalid args `displayName` for command `wisp_open`")) << outcome.error();
    EXPECT_TRUE(requests.empty());
}

} // namespace
} // namespace tq::wisp
