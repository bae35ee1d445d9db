#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lib/events.h"

namespace tq::process {
class SharedChild;
}

namespace tq::acp {

struct AgentInput;
class EditJournal;
struct SessionRun;

// The events of a session: each message from its agent, and its end.
inline constexpr std::string_view message_event = "acp://message";
inline constexpr std::string_view exit_event = "acp://exit";

// Standard-error lines kept for the end-of-session report, and how much of each.
inline constexpr std::size_t tail_lines = 20;
inline constexpr std::size_t tail_line_chars = 400;
// Bytes read from an agent's output or error stream at a time.
inline constexpr std::size_t read_chunk_bytes = 8192;
// The longest line of an agent's output that is read as a message; a longer one is
// dropped like a line that does not parse.
inline constexpr std::size_t max_agent_line_bytes = 32 * 1024 * 1024;
// How much may wait for an agent to read its input before further messages are refused.
inline constexpr std::size_t max_unread_input_bytes = 64 * 1024 * 1024;

// The running coding agents, by session handle. Each session has three threads: the
// relay reads the agent's standard output, hands every message to the web UI as
// `acp://message` and serves the agent's file requests inside the session folder; the
// tail thread keeps the last lines of standard error; the writer writes the queued
// messages to the agent's standard input. When the output ends, the relay reports
// `acp://exit` exactly once.
//
// Locks: the table's mutex only to insert, find or remove; a session's input mutex
// only to queue or take one message, never while writing; its child's mutex while the
// agent is killed or reaped. Only ending every session holds the table's mutex while
// killing.
class AgentSessions : public std::enable_shared_from_this<AgentSessions> {
public:
    using SearchPath = std::function<std::vector<std::filesystem::path>()>;

    struct Limits {
        // How long the end of a session waits for the error stream to drain after the
        // agent ended (a descendant may still hold it open).
        std::chrono::milliseconds tail_grace{2000};
        // How long ending every session waits for the session threads to report.
        std::chrono::milliseconds exit_drain{5000};
    };

    // `search_path` gives the tool search path, built anew on every use.
    [[nodiscard]] static std::shared_ptr<AgentSessions> create(lib::Events& events, SearchPath search_path,
                                                               Limits limits);
    [[nodiscard]] static std::shared_ptr<AgentSessions> create(lib::Events& events, SearchPath search_path) {
        return create(events, std::move(search_path), Limits{});
    }
    ~AgentSessions();

    // The engine catalogue with what the tool lookup finds; nothing is run.
    [[nodiscard]] Json engines() const;
    // Starts an engine in a folder; the session handle.
    [[nodiscard]] Result<std::string> start(std::string_view engine, std::string_view cwd);
    // Writes one message to the agent as a compact line.
    [[nodiscard]] Result<void> send(const std::string& handle, const Json& message);
    // Ends a session's agent and everything it started; an unknown handle is fine.
    void stop(const std::string& handle);
    // Ends every agent (application exit), then waits a while for the session threads
    // to report their ends.
    void stop_all();

    [[nodiscard]] std::size_t count() const;

    // Notes every file write of the agents from now on, before it is made.
    void keep_edits(std::shared_ptr<EditJournal> journal);

private:
    struct Session {
        std::shared_ptr<AgentInput> input;
        std::shared_ptr<process::SharedChild> child;
    };

    AgentSessions(lib::Events& events, SearchPath search_path, Limits limits);

    void relay(const std::shared_ptr<SessionRun>& run, int output);
    void read_tail(const std::shared_ptr<SessionRun>& run, int errors);
    void serve_line(SessionRun& run, std::string_view line);
    void finish(SessionRun& run);
    // Runs `work` on a detached thread that `stop_all` waits for; fails
    // with the system's text when no thread can be started.
    [[nodiscard]] Result<void> start_thread(std::move_only_function<void()> work);
    void thread_ended();

    lib::Events& m_events;
    SearchPath m_search_path;
    Limits m_limits;

    mutable std::mutex m_mutex;
    std::map<std::string, Session, std::less<>> m_sessions;
    std::shared_ptr<EditJournal> m_journal;

    std::mutex m_threads_mutex;
    std::condition_variable m_threads_changed;
    std::size_t m_threads = 0;
};

} // namespace tq::acp
