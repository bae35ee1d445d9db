/*
 * Tests the screening of page requests into command calls. accept takes a request head and body,
 * checks them against a command table, and yields either a Call or an Answer refusing the request.
 * The cases show the order of the checks: Origin first, even for preflights, then method, then
 * size, then JSON parsing. IncomingBody applies the same size limits chunk by chunk as a body
 * streams in, and encode turns a handler's outcome into the HTTP answer.
 */
#include <gtest/gtest.h>

#include "lib/invoke.h"
#include "lib/runtime.h"

namespace tq::lib::invoke {
namespace {

// The download command's own raw-body limit and the sentence it is refused with.
constexpr std::size_t download_limit = 1000;
constexpr const char* download_too_large = "the file is too large to save";

// A command table like the program's: commands that take JSON, and one that takes a raw
// body up to a limit of its own.
const Commands& table() {
    // Static, so the table and the runtime its commands reference are built once and outlive every
    // test.
    static Runtime runtime{1, 1};
    static Commands commands = [] {
        Commands made(runtime);
        made.add_immediate("secure_store_get", [](const Call&) -> Result<Json> { return Json(nullptr); });
        made.add_immediate("save_download", [](const Call&) -> Result<Json> { return Json(nullptr); });
        // Only save_download gets a raw-body limit of its own; other commands fall back to the
        // JSON limit.
        made.set_raw_body_limit("save_download", {download_limit, download_too_large});
        return made;
    }();
    return commands;
}

RequestHead head(std::string method, std::optional<std::string> origin, std::string content_type = "application/json",
                 std::string path = "/secure_store_get") {
    // An empty content_type leaves the header out. The origin is both stored on the head and
    // copied into the headers.
    RequestHead request{std::move(method), std::move(origin), std::move(path), {}};
    if (!content_type.empty()) request.headers["content-type"] = std::move(content_type);
    if (request.origin) request.headers["origin"] = *request.origin;
    return request;
}

RequestHead download() { return head("POST", "app://localhost", "application/octet-stream", "/save_download"); }

std::expected<Call, Answer> accept(RequestHead request, std::string body) {
    return invoke::accept(std::move(request), std::move(body), table());
}

RequestHead declaring(RequestHead request, std::string length) {
    request.headers["content-length"] = std::move(length);
    return request;
}

// One byte over the JSON limit, as decimal text for a content-length header.
const std::string over_limit = std::to_string(max_json_body_bytes + 1);

// The one boundary between a page and the host: whatever is refused runs nothing and
// says why with its status.
TEST(Invoke, RefusalsAndCalls) {
    struct Case {
        const char* name;
        RequestHead head;
        std::string body;
        int status;  // 0: the request becomes a call
        std::string answer;
    } cases[] = {
        {"no Origin", head("POST", std::nullopt), "{}", 403, "forbidden origin"},
        {"a foreign Origin", head("POST", "https://example.com"), "{}", 403, "forbidden origin"},
        {"a look-alike Origin", head("POST", "app://localhost.example.com"), "{}", 403, "forbidden origin"},
        {"the opaque null Origin", head("POST", "null"), "{}", 403, "forbidden origin"},
        {"a foreign preflight", head("OPTIONS", "https://example.com"), "", 403, "forbidden origin"},
        {"the page's preflight", head("OPTIONS", "app://localhost"), "", 204, ""},
        {"GET", head("GET", "app://localhost"), "", 405, "commands are invoked with POST"},
        {"lower-case post", head("post", "app://localhost"), "{}", 405, "commands are invoked with POST"},
        {"malformed JSON", head("POST", "app://localhost"), "{\"key\":", 400, "invalid JSON arguments: "},
        {"bytes sent as JSON", head("POST", "app://localhost", "text/plain"), "\x89PNG\r\n", 400,
         "invalid JSON arguments: "},
        {"a JSON body over the limit", head("POST", "app://localhost"), std::string(max_json_body_bytes + 1, ' '), 400,
         "the arguments are too large"},
        {"a JSON body at the limit", head("POST", "app://localhost"),
         "{}" + std::string(max_json_body_bytes - 2, ' '), 0, ""},
        {"a declared length over the limit, refused before the body", declaring(head("POST", "app://localhost"), over_limit),
         "{}", 400, "the arguments are too large"},
        {"a declared length at the limit", declaring(head("POST", "app://localhost"), std::to_string(max_json_body_bytes)),
         "{}", 0, ""},
        {"an unreadable declared length leaves the bytes read to count",
         declaring(head("POST", "app://localhost"), "12, 99999999999"), "{}", 0, ""},
        {"a raw body over its command's limit", download(), std::string(download_limit + 1, 'x'), 400,
         download_too_large},
        {"a raw body at its command's limit", download(), std::string(download_limit, 'x'), 0, ""},
        {"a raw body's declared length over its command's limit, refused before the body",
         declaring(download(), std::to_string(download_limit + 1)), "x", 400, download_too_large},
        {"a raw body to a command without a limit of its own is held to the JSON limit",
         declaring(head("POST", "app://localhost", "application/octet-stream"), over_limit), "x", 400,
         "the arguments are too large"},
        {"an empty body is an empty object", head("POST", "app://localhost", ""), "", 0, ""},
        {"octet-stream is a raw body, never parsed", head("POST", "app://localhost", "application/octet-stream"),
         "{\"key\":", 0, ""},
    };
    for (auto& c : cases) {
        auto outcome = accept(c.head, c.body);
        if (c.status == 0) {
            EXPECT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().body;
            continue;
        }
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error().status, c.status) << c.name;
        EXPECT_TRUE(outcome.error().body.starts_with(c.answer)) << c.name << ": " << outcome.error().body;
        // Refusals also carry the allowed-origin header and a content type, so the page can read
        // why it was refused.
        EXPECT_EQ(outcome.error().header("Access-Control-Allow-Origin"), "app://localhost") << c.name;
        EXPECT_TRUE(outcome.error().header("Content-Type").has_value()) << c.name;
    }
}

// The body arrives in chunks: it is refused at the chunk that takes it past its limit,
// holding nothing more.
TEST(Invoke, BodiesAreRefusedAsSoonAsTheyPassTheLimit) {
    // Refusal comes at the first 1 MiB chunk that takes the total past max_json_body_bytes. The
    // cap of 1000 chunks only stops a runaway loop.
    const std::string chunk(1024 * 1024, ' ');
    IncomingBody json(head("POST", "app://localhost"), table());
    std::size_t chunks = 0;
    std::optional<Answer> refused;
    while (!refused && chunks < 1000) {
        refused = json.add(chunk);
        ++chunks;
    }
    ASSERT_TRUE(refused.has_value());
    // max/size whole chunks fit within the limit, and the next one crosses it.
    EXPECT_EQ(chunks, max_json_body_bytes / chunk.size() + 1);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "the arguments are too large");
    // Refusing discards what was held, so size drops to zero.
    EXPECT_EQ(json.size(), 0u);

    IncomingBody exact(head("POST", "app://localhost"), table());
    // Exactly the limit is accepted, and one more byte is refused.
    EXPECT_FALSE(exact.add(std::string(max_json_body_bytes, ' ')).has_value());
    EXPECT_TRUE(exact.add("}").has_value());

    // The download's own limit and sentence, at the chunk that passes it.
    IncomingBody raw(download(), table());
    const std::string piece(300, 'x');
    // With 300-byte pieces and a limit of 1000, three pieces (900 bytes) fit. The fourth brings
    // the total to 1200 and is refused with the download's own sentence.
    for (std::size_t i = 0; i < download_limit / piece.size(); ++i) ASSERT_FALSE(raw.add(piece).has_value());
    auto passed = raw.add(piece);
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(passed->status, 400);
    EXPECT_EQ(passed->body, download_too_large);
    EXPECT_EQ(raw.size(), 0u);
}

TEST(Invoke, CallsCarryTheCommandArgumentsAndHeaders) {
    auto json = accept(head("POST", "app://localhost"), R"({"key":"a","count":2})");
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->command, "secure_store_get");
    EXPECT_FALSE(json->raw);
    EXPECT_EQ(json->args, (Json{{"key", "a"}, {"count", 2}}));

    auto request = head("POST", "app://localhost", "application/octet-stream");
    request.path = "/save_download";
    request.headers["x-file-name"] = "report%20one.pdf";
    // Raw bodies are kept byte for byte, including NUL and 0xFF, with args left as an empty
    // object. Headers such as x-file-name pass through still percent-encoded.
    auto raw = accept(request, std::string("\0\xFF", 2));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->command, "save_download");
    EXPECT_TRUE(raw->raw);
    EXPECT_EQ(raw->body, std::string("\0\xFF", 2));
    EXPECT_EQ(raw->args, Json::object());
    EXPECT_EQ(raw->headers.at("x-file-name"), "report%20one.pdf");

    // screen answers a preflight by itself, allowing only POST and the headers that JSON and
    // raw-body calls use.
    auto preflight = screen(head("OPTIONS", "app://localhost"), table());
    ASSERT_TRUE(preflight.has_value());
    EXPECT_EQ(preflight->header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(preflight->header("Access-Control-Allow-Headers"), "content-type, x-file-name");
}

TEST(Invoke, AnswersFromOutcomes) {
    // Success becomes a 200 JSON answer marked no-store, and a failure becomes a 400 plain-text
    // answer whose body is the error message.
    auto ok = encode(Json{{"saved", true}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
    EXPECT_EQ(ok.header("Cache-Control"), "no-store");
    EXPECT_EQ(ok.body, R"({"saved":true})");

    auto refused = encode(fail("Unknown engine"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "Unknown engine");
}

} // namespace
} // namespace tq::lib::invoke
