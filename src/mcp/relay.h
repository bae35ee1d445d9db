#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "mcp/ipc.h"
#include "mcp/protocol.h"

// The relay: the MCP server an AI tool starts (`<executable> mcp`). It answers the
// protocol itself and carries each tool call to the desktop instance of the same user,
// starting that instance when nobody listens.
namespace tq::mcp {

// The longest line the relay reads at once: one byte over the message limit, so that an
// over-long line is recognised as such.
inline constexpr std::size_t max_line_bytes = max_message_bytes + 1;

inline constexpr const char* lost_connection = "Lost the connection to Tessavel Quorvan.";
inline constexpr const char* closed_without_answer =
    "Tessavel Quorvan closed the connection without answering. It may have quit.";
inline constexpr const char* empty_answer = "Tessavel Quorvan sent an empty answer.";
inline constexpr const char* not_ready_in_time =
    "Tessavel Quorvan isn't running. It was started, but didn't get ready in time; open it, sign in, and try again.";
[[nodiscard]] std::string could_not_start(std::string_view reason);

struct RelaySetup {
    int input = 0;  // standard input
    int output = 1; // standard output
    // Opens a connection to the desktop instance (with the busy retry).
    std::function<Result<ipc::Connection>()> connect;
    // Starts the desktop instance detached; the error is the system's text.
    std::function<Result<void>()> launch;
    std::chrono::milliseconds start_wait{45'000};
    std::chrono::milliseconds start_poll{300};
};

// The production wiring: standard streams, the user's socket, the real launcher.
[[nodiscard]] RelaySetup default_relay_setup();

// Starts this executable without arguments, detached from the relay (a session of its
// own on Linux; DETACHED_PROCESS in a new process group on Windows), its standard
// streams on the null device, and does not wait for it. Defined by the platform layer.
[[nodiscard]] Result<void> launch_desktop_instance();

// Makes the standard streams fit for the relay's lines: a closed output must not end
// the process (Linux: SIGPIPE), and the bytes pass unchanged (Windows: binary mode, no
// CR LF translation). Defined by the platform layer.
void prepare_standard_streams();

// The tool result for an answer line from the desktop instance (or its absence).
[[nodiscard]] Json tool_result(const Result<std::string>& answer_frame);
[[nodiscard]] Json error_result(std::string_view text);

class Relay {
public:
    explicit Relay(RelaySetup setup);

    // Serves until the input ends, then waits for every call in flight.
    void run();

private:
    void write_response(const Json& response);
    [[nodiscard]] Json forward(const Forward& order);
    [[nodiscard]] Result<ipc::Connection> connect_starting_desktop();

    RelaySetup m_setup;
    Protocol m_protocol;
    std::mutex m_output_mutex;
    std::mutex m_started_mutex;
    bool m_started = false;
};

// Serves the Model Context Protocol on standard input and output until input ends.
int run_relay();

} // namespace tq::mcp
