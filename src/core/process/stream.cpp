// Streamed runs, the same on every platform over the descriptors of the process toolkit.
#include <array>
#include <system_error>
#include <thread>

#include "core/process/fd.h"
#include "core/process/run.h"
#include "core/try.h"

namespace tq::process {
namespace {

constexpr std::size_t stream_chunk = 8192;
// A line longer than this is cut while it streams: it would be shortened to a few
// hundred characters anyway, and a flood without line feeds must not grow without bound.
constexpr std::size_t max_streamed_line = 1 << 20;

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    std::array<char, stream_chunk> buffer;
    std::string pending;
    bool cut = false;
    auto finish_line = [&] {
        std::string_view line = pending;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
        pending.clear();
        cut = false;
    };
    for (;;) {
        const long got = read_some(fd, buffer);
        if (got <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            auto feed = chunk.find('\n');
            auto piece = chunk.substr(0, feed);
            if (!cut) {
                auto room = max_streamed_line - pending.size();
                pending.append(piece.substr(0, room));
                cut = piece.size() > room;
            }
            if (feed == std::string_view::npos) break;
            finish_line();
            chunk.remove_prefix(feed + 1);
        }
    }
    if (!pending.empty()) finish_line();
}

} // namespace

Result<int> run_streaming(const ChildCommand& command, const std::function<void(std::string_view line)>& on_line) {
    ChildCommand piped = command;
    piped.output = Stream::Pipe;
    piped.error = Stream::Pipe;
    auto spawned = TRY(Child::spawn(piped));
    Child& child = spawned;

    std::vector<std::thread> readers;
    try {
        for (int fd : {child.output(), child.error()}) readers.emplace_back([fd, &on_line] { read_lines(fd, on_line); });
    } catch (const std::system_error& error) {
        child.kill();
        for (auto& reader : readers) reader.join();
        return fail(error.what());
    }
    auto exit_code = child.wait();
    for (auto& reader : readers) reader.join();
    return exit_code;
}

} // namespace tq::process
