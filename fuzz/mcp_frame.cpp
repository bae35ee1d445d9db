// The desktop end of the local connector: the frames a relay (or any process of the
// user) sends on the socket, read by the frame reader and parsed as request lines.
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.h"
#include "fuzz_input.h"
#include "mcp/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // What fits into the socket's buffer at once: the writer is this thread.
    if (size > 64 * 1024) return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    tq::mcp::ipc::Connection reader(ends[0]);
    {
        tq::mcp::ipc::Connection writer(ends[1]);
        std::string_view rest = tq::fuzz::text_of(data, size);
        while (!rest.empty()) {
            auto written = writer.write_some(rest);
            if (!written || *written == 0) return 0;
            rest.remove_prefix(*written);
        }
    }
    for (;;) {
        auto frame = tq::mcp::ipc::read_frame(reader);
        if (!frame || frame->empty()) break;
        if (auto request = tq::mcp::ipc::parse_request(*frame)) {
            (void)tq::dump_json(tq::mcp::ipc::request_line(request->client, request->tool, request->arguments));
        }
    }
    return 0;
}
