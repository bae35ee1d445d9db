// A page's request to the command scheme: method, origin, path and headers as the view
// hands them over, then the body. The input is lines: the method, the origin ("-" for
// none), the path, "name: value" headers up to an empty line, then the body.
#include "core/json.h"
#include "fuzz_input.h"
#include "lib/invoke.h"
#include "lib/runtime.h"

namespace {

// The program's shape of table: JSON commands, and the download with a raw body limit of
// its own (small here, so that inputs reach it).
const tq::lib::Commands& table() {
    static tq::lib::Runtime runtime{1, 1};
    static tq::lib::Commands commands = [] {
        tq::lib::Commands made(runtime);
        made.add_immediate("secure_store_get", [](const tq::lib::Call&) -> tq::Result<tq::Json> { return tq::Json(); });
        made.add_immediate("save_download", [](const tq::lib::Call&) -> tq::Result<tq::Json> { return tq::Json(); });
        made.set_raw_body_limit("save_download", {64, "the file is too large to save"});
        return made;
    }();
    return commands;
}

std::string_view next_line(std::string_view& input) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::lib::invoke;
    std::string_view input = tq::fuzz::text_of(data, size);
    RequestHead head;
    head.method = next_line(input);
    std::string_view origin = next_line(input);
    if (origin != "-") head.origin = std::string(origin);
    head.path = next_line(input);
    while (!input.empty()) {
        std::string_view line = next_line(input);
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        // As the view hands headers over: without the white space after the colon.
        while (value.starts_with(' ')) value.remove_prefix(1);
        head.headers[name] = std::string(value);
    }
    auto call = accept(head, std::string(input), table());
    if (call) {
        if (call->raw && call->body.size() > body_limit(head, table()).bytes) __builtin_trap();
        // Any JSON value is handed on; the command's own decoders refuse what is not
        // an object of arguments.
        (void)encode(tq::Result<tq::Json>(call->args));
    } else {
        if (call.error().status < 200 || call.error().status > 599) __builtin_trap();
    }
    return 0;
}
