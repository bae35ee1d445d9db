// The relay's standard input: lines an AI tool writes, decoded by one protocol state
// (so that `initialize` followed by calls is reached).
#include "core/json.h"
#include "core/utf8.h"
#include "fuzz_input.h"
#include "mcp/ipc.h"
#include "mcp/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tq::fuzz::text_of(data, size);
    tq::mcp::Protocol protocol;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        // The relay stops at a line that is not UTF-8, before decoding it.
        if (!tq::utf8::valid(line)) break;
        std::string_view text = tq::mcp::trim_white_space(line);
        if (text.empty()) continue;
        for (auto& outcome : protocol.decode_line(text)) {
            // Every answer must be writable as one line.
            if (auto* reply = std::get_if<tq::mcp::Reply>(&outcome)) (void)tq::dump_json(reply->response);
            if (auto* order = std::get_if<tq::mcp::Forward>(&outcome)) {
                if (!order->arguments.is_object()) __builtin_trap();
                (void)tq::dump_json(tq::mcp::ipc::request_line(order->client, order->tool, order->arguments));
            }
        }
    }
    return 0;
}
