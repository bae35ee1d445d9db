// The frame reader and writer and the request line, the same on every platform: run
// over a connected socket pair on Linux and a named pipe on Windows.
#include <gtest/gtest.h>
#include <thread>

#include "mcp/connection_pair.h"
#include "mcp/ipc.h"
#include "mcp/protocol.h"

namespace tq::mcp::ipc {
namespace {

// Writes the bytes from another thread (a big frame does not fit in the system's buffer)
// and closes the writing end.
std::thread send_and_close(Connection& writer, std::string bytes) {
    return std::thread([&writer, bytes = std::move(bytes)] {
        std::string_view rest(bytes);
        while (!rest.empty()) {
            auto sent = writer.write_some(rest);
            if (!sent || *sent == 0) break;
            rest.remove_prefix(*sent);
        }
        writer.close();
    });
}

Result<std::string> frame_of(std::string bytes) {
    auto [reader, writer] = connected_pair();
    auto thread = send_and_close(writer, std::move(bytes));
    auto frame = read_frame(reader);
    reader.close();
    thread.join();
    return frame;
}

TEST(Frames, SizeLimitAndEncoding) {
    std::string at_limit(max_message_bytes, 'x');
    auto read = frame_of(at_limit + "\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), max_message_bytes + 1);

    EXPECT_EQ(frame_of(at_limit + "x\n"), Result<std::string>(fail("message too large")));
    EXPECT_EQ(frame_of(at_limit + "x"), Result<std::string>(fail("message too large")));
    EXPECT_EQ(frame_of("{\"text\":\"\xC3\x28\"}\n"), Result<std::string>(fail("not UTF-8")));
    EXPECT_EQ(frame_of("{\"a\":\"\xED\xA0\x80\"}\n"), Result<std::string>(fail("not UTF-8"))) << "a surrogate";
    EXPECT_EQ(frame_of(""), Result<std::string>(""));
    // One frame per connection: what follows the first line feed is not part of it.
    EXPECT_EQ(frame_of("{\"a\":1}\n{\"b\":2}\n"), Result<std::string>("{\"a\":1}\n"));
    EXPECT_EQ(frame_of("{\"a\":\"\xE2\x82\xAC\"}"), Result<std::string>("{\"a\":\"\xE2\x82\xAC\"}"));
}

TEST(Frames, WriteThenReadRoundTrips) {
    auto [reader, writer] = connected_pair();
    Json value = request_line(Client{"Claude", std::nullopt}, "whoami", Json::object());
    ASSERT_TRUE(write_frame(writer, value));
    auto frame = read_frame(reader);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, R"({"client":{"name":"Claude","version":null},"tool":"whoami","arguments":{}})" "\n");
}

TEST(RequestLine, ParseRules) {
    struct Case {
        const char* frame;
        bool ok;
    } cases[] = {
        {R"({"client":{"name":"a","version":"1"},"tool":"whoami","arguments":{}})", true},
        {R"(  {"client":{"name":"a"},"tool":"whoami"} )" "\n", true},
        {R"({"client":{"name":"a","version":null},"tool":"whoami","arguments":{},"extra":1})", true},
        {R"({"client":{"name":"a"},"tool":"whoami"} {"client":{"name":"a"},"tool":"whoami"})", false},
        {R"({"client":{"name":"a"}})", false},
        {R"({"tool":"whoami"})", false},
        {R"({"client":{},"tool":"whoami"})", false},
        {R"({"client":{"name":"a","version":2},"tool":"whoami"})", false},
        {R"({"client":{"name":"a"},"tool":5})", false},
        {R"([{"client":{"name":"a"},"tool":"whoami"}])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_request(c.frame).has_value(), c.ok) << c.frame;

    auto request = parse_request(R"({"client":{"name":"a"},"tool":"get_run"})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->client.name, "a");
    EXPECT_FALSE(request->client.version);
    EXPECT_EQ(request->tool, "get_run");
    EXPECT_TRUE(request->arguments.is_null());
}

} // namespace
} // namespace tq::mcp::ipc
