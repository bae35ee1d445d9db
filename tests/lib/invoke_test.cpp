#include <gtest/gtest.h>

#include "lib/invoke.h"

namespace tq::lib::invoke {
namespace {

RequestHead head(std::string method, std::optional<std::string> origin, std::string content_type = "application/json") {
    RequestHead request{std::move(method), std::move(origin), "/secure_store_get", {}};
    if (!content_type.empty()) request.headers["content-type"] = std::move(content_type);
    if (request.origin) request.headers["origin"] = *request.origin;
    return request;
}

RequestHead declaring(RequestHead request, std::string length) {
    request.headers["content-length"] = std::move(length);
    return request;
}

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
        {"a raw body's declared length is for its command to judge",
         declaring(head("POST", "app://localhost", "application/octet-stream"), over_limit), "x", 0, ""},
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
        EXPECT_EQ(outcome.error().header("Access-Control-Allow-Origin"), "app://localhost") << c.name;
        EXPECT_TRUE(outcome.error().header("Content-Type").has_value()) << c.name;
    }
}

// The body arrives in chunks: a JSON body is refused at the chunk that takes it past the
// limit, holding nothing more, while a raw body is left to its command.
TEST(Invoke, BodiesAreRefusedAsSoonAsTheyPassTheLimit) {
    const std::string chunk(1024 * 1024, ' ');
    IncomingBody json(head("POST", "app://localhost"));
    std::size_t chunks = 0;
    std::optional<Answer> refused;
    while (!refused && chunks < 1000) {
        refused = json.add(chunk);
        ++chunks;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(chunks, max_json_body_bytes / chunk.size() + 1);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "the arguments are too large");
    EXPECT_EQ(json.size(), 0u);

    IncomingBody exact(head("POST", "app://localhost"));
    EXPECT_FALSE(exact.add(std::string(max_json_body_bytes, ' ')).has_value());
    EXPECT_TRUE(exact.add("}").has_value());

    IncomingBody raw(head("POST", "app://localhost", "application/octet-stream"));
    for (std::size_t i = 0; i <= max_json_body_bytes / chunk.size(); ++i) ASSERT_FALSE(raw.add(chunk).has_value());
    EXPECT_EQ(raw.size(), max_json_body_bytes + chunk.size());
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
    auto raw = accept(request, std::string("\0\xFF", 2));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->command, "save_download");
    EXPECT_TRUE(raw->raw);
    EXPECT_EQ(raw->body, std::string("\0\xFF", 2));
    EXPECT_EQ(raw->args, Json::object());
    EXPECT_EQ(raw->headers.at("x-file-name"), "report%20one.pdf");

    auto preflight = screen(head("OPTIONS", "app://localhost"));
    ASSERT_TRUE(preflight.has_value());
    EXPECT_EQ(preflight->header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(preflight->header("Access-Control-Allow-Headers"), "content-type, x-file-name");
}

TEST(Invoke, AnswersFromOutcomes) {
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
