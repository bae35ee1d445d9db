// The running instance's second-launch socket: what a later start of the program (or any
// process of the user) sends there, read as the instance reads it.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_input.h"
#include "platform/linux/single_instance.h"

namespace {

// Writes `bytes` into one end of a fresh socket pair and reads a launch from the other.
std::optional<tq::platform::Launch> read_from(std::string_view bytes) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    while (!bytes.empty()) {
        const ssize_t written = ::send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(ends[1]);
    // Everything is in the buffer already, followed by the end of the stream.
    auto launch = tq::platform::read_launch(ends[0], std::chrono::seconds(5));
    ::close(ends[0]);
    return launch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // What fits into the socket's buffer at once: the writer is this thread.
    if (size > 64 * 1024) return 0;
    auto launch = read_from(tq::fuzz::text_of(data, size));
    if (!launch) return 0;
    // What the instance takes, a second launch can send again and it reads the same.
    auto again = read_from(tq::platform::launch_line(*launch));
    if (!again || again->arguments != launch->arguments || again->working_dir != launch->working_dir) {
        __builtin_trap();
    }
    return 0;
}
