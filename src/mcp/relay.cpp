/*
 * Serves the MCP relay: lines are read from the input descriptor, checked as UTF-8, trimmed and
 * decoded by `Protocol`, and each reply is written at once while each tool call runs on a thread
 * of its own. That thread connects to the desktop instance, starting it when nothing answers,
 * sends one request frame, reads one answer frame and turns it into an MCP tool result. The main
 * loop and the call threads share the output, which `m_output_mutex` serialises, and `m_started`,
 * which `m_started_mutex` guards. Finished threads are joined after each line, and the rest when
 * input ends.
 */
#include "mcp/relay.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/try.h"
#include "core/utf8.h"

namespace tq::mcp {
namespace {

// Reads lines from a descriptor through a buffer of its own: the relay's input can
// carry many small lines quickly, and lines of several megabytes.
class LineReader {
public:
    // End comes only when input ends before any byte of a line; a last line without a line feed is
    // still returned as Line.
    enum class Status { Line, End };

    // The bytes from `m_begin` up to `m_end` are read but not yet handed out.
    explicit LineReader(int fd) : m_fd(fd), m_buffer(64 * 1024) {}

    // One line including its line feed, at most `limit` bytes; `cut` tells that the
    // limit was reached first, in which case the rest of the line has been skipped.
    Status read_line(std::string& line, std::size_t limit, bool& cut) {
        line.clear();
        cut = false;
        for (;;) {
            if (m_begin == m_end && !fill()) return line.empty() ? Status::End : Status::Line;
            const char* start = m_buffer.data() + m_begin;
            std::size_t available = m_end - m_begin;
            // The line never grows past `limit`, so this cannot wrap.
            std::size_t room = limit - line.size();
            // Scanning only `room` bytes means that a line feed, once found, always fits within
            // the limit. With a limit of 5, "abcd\n" is returned whole and uncut. "abcde\n" fills
            // the line with five bytes and no line feed, so it is cut and the "\n" is skipped.
            std::size_t scan = std::min(available, room);
            const void* found = std::memchr(start, '\n', scan);
            if (found != nullptr) {
                std::size_t length = static_cast<const char*>(found) - start + 1;
                line.append(start, length);
                m_begin += length;
                return Status::Line;
            }
            line.append(start, scan);
            m_begin += scan;
            if (line.size() == limit) {
                cut = true;
                skip_rest_of_line();
                return Status::Line;
            }
        }
    }

private:
    // This is called only when the buffer is used up, so reading over it from the start loses
    // nothing.
    bool fill() {
        // Once input has ended or failed, no further read is tried.
        if (m_failed) return false;
        for (;;) {
            ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (got > 0) {
                m_begin = 0;
                m_end = static_cast<std::size_t>(got);
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            // End of input and read errors both end the relay.
            m_failed = true;
            return false;
        }
    }

    // Discards bytes through the next line feed. If input ends first it simply returns, and the
    // next `read_line` reports End.
    void skip_rest_of_line() {
        for (;;) {
            if (m_begin == m_end && !fill()) return;
            const char* start = m_buffer.data() + m_begin;
            const void* found = std::memchr(start, '\n', m_end - m_begin);
            if (found != nullptr) {
                m_begin += static_cast<const char*>(found) - start + 1;
                return;
            }
            m_begin = m_end;
        }
    }

    int m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_failed = false;
};

// Partial writes continue from where the last one stopped.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return; // the AI tool stopped reading; nothing to do about it
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// `done` is shared with the thread, so the main loop can tell that a call has finished without
// blocking on `join`.
struct Forwarder {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

} // namespace

std::string could_not_start(std::string_view reason) {
    return "Tessavel Quorvan isn't running and couldn't be started (" + std::string(reason) + "). Open it and try again.";
}

// A tool result with one text item and `isError` set. It is sent inside a JSON-RPC success
// response, not as a protocol error.
Json error_result(std::string_view text) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = text;
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = true;
    return result;
}

// A missing or unparsable frame reads as a closed connection. An answer without a boolean
// `isError` counts as an error, and one without a string `text` shows `empty_answer`. For
// {"text":"ok","isError":false,"imagePng":"…"} the content holds a text item followed by a PNG
// image item.
Json tool_result(const Result<std::string>& answer_frame) {
    if (!answer_frame) return error_result(closed_without_answer);
    auto answer = parse_json(*answer_frame);
    if (!answer) return error_result(closed_without_answer);

    std::string text = empty_answer;
    bool is_error = true;
    std::optional<std::string> picture;
    if (answer->is_object()) {
        auto text_member = answer->find("text");
        if (text_member != answer->end() && text_member->is_string()) text = text_member->get<std::string>();
        auto error_member = answer->find("isError");
        if (error_member != answer->end() && error_member->is_boolean()) is_error = error_member->get<bool>();
        auto image_member = answer->find("imagePng");
        if (image_member != answer->end() && image_member->is_string() && !image_member->get_ref<const std::string&>().empty()) {
            picture = image_member->get<std::string>();
        }
    }

    Json text_item = Json::object();
    text_item["type"] = "text";
    text_item["text"] = std::move(text);
    Json content = Json::array({std::move(text_item)});
    if (!is_error && picture) {
        Json image_item = Json::object();
        image_item["type"] = "image";
        image_item["data"] = std::move(*picture);
        image_item["mimeType"] = "image/png";
        content.push_back(std::move(image_item));
    }
    Json result = Json::object();
    result["content"] = std::move(content);
    result["isError"] = is_error;
    return result;
}

RelaySetup default_relay_setup() {
    RelaySetup setup;
    setup.connect = []() -> Result<ipc::Connection> {
        auto place = TRY(ipc::socket_place());
        return ipc::connect(place);
    };
    setup.launch = launch_desktop_instance;
    return setup;
}

Relay::Relay(RelaySetup setup) : m_setup(std::move(setup)) {}

// The response is serialised before the lock is taken, so the lock covers only the write and lines
// from different threads never interleave.
void Relay::write_response(const Json& response) {
    std::string line = dump_json(response);
    line.push_back('\n');
    std::lock_guard lock(m_output_mutex);
    write_all(m_setup.output, line);
}

// The desktop instance is launched at most once per relay. A failed launch leaves `m_started`
// false, so a later call tries again. With the defaults, up to about 150 polls are made, 300 ms
// apart.
Result<ipc::Connection> Relay::connect_starting_desktop() {
    auto connection = m_setup.connect();
    if (connection) return connection;
    {
        // Concurrent first calls queue here; only the first starts the desktop
        // instance, the others find the flag set and join the wait.
        std::lock_guard lock(m_started_mutex);
        if (!m_started) {
            auto launched = m_setup.launch();
            if (!launched) return fail(could_not_start(launched.error()));
            m_started = true;
        }
    }
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        // The deadline is checked before the sleep, so the last attempt may come up to
        // `start_poll` after `start_wait`.
        if (std::chrono::steady_clock::now() - since >= m_setup.start_wait) return fail(not_ready_in_time);
        std::this_thread::sleep_for(m_setup.start_poll);
        connection = m_setup.connect();
        if (connection) return connection;
    }
}

// Each call uses its own connection, which is closed after the answer frame is read, whatever that
// frame holds.
Json Relay::forward(const Forward& order) {
    auto connection = connect_starting_desktop();
    if (!connection) return error_result(connection.error());
    if (!ipc::write_frame(*connection, ipc::request_line(order.client, order.tool, order.arguments))) return error_result(lost_connection);
    auto frame = ipc::read_frame(*connection);
    connection->close();
    return tool_result(frame);
}

void Relay::run() {
    LineReader reader(m_setup.input);
    std::vector<Forwarder> forwarders;
    std::string line;
    bool cut = false;
    while (reader.read_line(line, max_line_bytes, cut) == LineReader::Status::Line) {
        // Invalid UTF-8 ends the whole relay, not just the line. A cut line may end in the middle
        // of a character, so its tail is allowed to be incomplete.
        if (!utf8::valid(line, cut ? utf8::Tail::MayBeCut : utf8::Tail::Complete)) break;
        auto text = trim_white_space(line);
        // Lines that are empty or only white space get no response, and Silent outcomes write
        // nothing.
        if (!text.empty()) {
            for (auto& outcome : m_protocol.decode_line(text)) {
                if (auto* reply = std::get_if<Reply>(&outcome)) {
                    write_response(reply->response);
                } else if (auto* order = std::get_if<Forward>(&outcome)) {
                    auto done = std::make_shared<std::atomic<bool>>(false);
                    try {
                        // The order is copied because the outcome vector is gone by the time the
                        // thread runs. `this` stays valid because `run` joins every thread before
                        // it returns.
                        std::thread thread([this, order = *order, done] {
                            write_response(success_response(order.id, forward(order)));
                            done->store(true);
                        });
                        forwarders.push_back({std::move(thread), std::move(done)});
                    } catch (const std::system_error&) {
                        // No thread to spare: carry this call out here instead.
                        write_response(success_response(order->id, forward(*order)));
                    }
                }
            }
        }
        // `done` is set only after the response has been written, so this join returns at once.
        std::erase_if(forwarders, [](Forwarder& forwarder) {
            if (!forwarder.done->load()) return false;
            forwarder.thread.join();
            return true;
        });
    }
    // Calls still in flight get their responses written before `run` returns.
    for (auto& forwarder : forwarders) forwarder.thread.join();
}

// The exit code is 0 however the input ended.
int run_relay() {
    prepare_standard_streams();
    Relay relay(default_relay_setup());
    relay.run();
    return 0;
}

} // namespace tq::mcp
