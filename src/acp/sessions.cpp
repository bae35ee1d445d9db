#include "acp/sessions.h"

#include <cerrno>
#include <deque>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "acp/edit_journal.h"
#include "acp/engines.h"
#include "acp/file_requests.h"
#include "acp/text_lines.h"
#include "core/try.h"
#include "core/utf8.h"
#include "core/text.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/process/child.h"
#include "core/random.h"
#include "core/tool_search.h"

namespace tq::acp {
namespace fs = std::filesystem;

// The one writer to an agent's standard input. Messages from the web UI and the host's
// answers to file requests are queued whole and written in order by the session's
// writer thread, so that neither a command nor the relay thread ever waits on an agent
// that does not read its input (a Node agent writing updates while a large answer is
// still unread would otherwise block both).
struct AgentInput {
    explicit AgentInput(process::UniqueFd pipe) : fd(std::move(pipe)) {}

    // Queues one line; refused once a write has failed, after the session ended, or
    // while too much is still unread.
    Result<void> push(std::string line) {
        {
            std::lock_guard lock(mutex);
            if (failure) return fail(*failure);
            if (closed) return fail("This session has ended.");
            if (queued_bytes + line.size() > max_unread_input_bytes) return fail("The agent isn't reading its input.");
            queued_bytes += line.size();
            queue.push_back(std::move(line));
        }
        wake();
        return {};
    }

    // Ends the writer: whatever is still queued is dropped, as nobody reads it any more.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        wake();
    }

    // The writer thread: writes queued lines while the agent reads, waiting for room in
    // the pipe or for a wake-up, never holding the queue's lock while it waits.
    void write_lines() {
        process::set_nonblocking(fd.get());
        std::string current;
        std::string_view rest;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (closed) break;
                if (rest.empty() && !queue.empty()) {
                    current = std::move(queue.front());
                    queue.pop_front();
                    queued_bytes -= current.size();
                    rest = current;
                }
            }
            if (!rest.empty()) {
                long written = process::write_some(fd.get(), rest);
                if (written > 0) {
                    rest.remove_prefix(static_cast<std::size_t>(written));
                    continue;
                }
                if (written < 0 && errno != EAGAIN && errno != EINTR) {
                    std::lock_guard lock(mutex);
                    failure = os_error_text(errno);
                    queue.clear();
                    queued_bytes = 0;
                    rest = {};
                    continue;
                }
            }
            // The agent's input is watched only while a line waits for room: a closed
            // pipe reports an error to every poll, which would spin an idle writer.
            pollfd waits[2] = {{wakeup.get(), POLLIN, 0}, {rest.empty() ? -1 : fd.get(), POLLOUT, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
            if (waits[0].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wakeup.get(), &count, sizeof count);
            }
        }
        fd.reset(); // the agent sees its input end
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!::write(wakeup.get(), &one, sizeof one);
    }

    std::mutex mutex;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool closed = false;
    std::optional<std::string> failure;
    process::UniqueFd fd;
    process::UniqueFd wakeup{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// What a session's two threads share.
struct SessionRun {
    std::string handle;
    fs::path folder;
    std::shared_ptr<AgentInput> input;
    std::shared_ptr<process::SharedChild> child;

    std::mutex tail_mutex;
    std::condition_variable tail_changed;
    std::deque<std::string> tail;
    bool tail_done = false;
};

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto instance = log::module("acp");
    return instance;
}

// Reads a stream in chunks until it ends or fails; interruptions are retried.
template <typename OnChunk>
void drain(int fd, OnChunk&& on_chunk) {
    char buffer[read_chunk_bytes];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (got == 0) return;
        on_chunk(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
}

} // namespace

std::shared_ptr<AgentSessions> AgentSessions::create(lib::Events& events, SearchPath search_path, Limits limits) {
    return std::shared_ptr<AgentSessions>(new AgentSessions(events, std::move(search_path), limits));
}

AgentSessions::AgentSessions(lib::Events& events, SearchPath search_path, Limits limits)
    : m_events(events), m_search_path(std::move(search_path)), m_limits(limits) {}

AgentSessions::~AgentSessions() {
    // Session threads keep this object alive, so nothing relays any more; agents that
    // are somehow still listed must not outlive the table.
    for (auto& [handle, session] : m_sessions) session.child->end_tree();
}

Json AgentSessions::engines() const { return describe_engines(m_search_path()); }

std::size_t AgentSessions::count() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

Result<std::string> AgentSessions::start(std::string_view engine_id, std::string_view cwd) {
    const Engine* engine = find_engine(engine_id);
    if (engine == nullptr) return fail("Unknown engine");

    std::error_code error;
    fs::path folder = fs::canonical(fs::path(cwd), error);
    if (error) return fail("That folder doesn't exist.");
    if (!fs::is_directory(folder, error) || error) return fail("Choose a folder, not a file.");

    std::vector<fs::path> search_path = m_search_path();
    auto program = tools::find_tool(engine->program, search_path);
    if (!program) return fail(fmt::format("{} isn't installed on this computer.", engine->program));
    auto path_value = TRY(tools::joined_search_path(search_path));

    // The agent leads a process group of its own and marks its tree, so that ending it
    // reaches every process it started, also one that left the group (a server started
    // with setsid) or outlived its parent.
    process::ChildCommand command;
    command.program = *program;
    command.args.assign(engine->arguments.begin(), engine->arguments.end());
    command.set_env("PATH", path_value);
    command.folder = folder;
    command.input = process::Stream::Pipe;
    command.mark_tree = true;
    auto started = process::Child::spawn(command);
    if (!started) return fail(fmt::format("Couldn't start {}: {}", engine->label, started.error()));

    auto input = started->take_input();
    auto output = started->take_output();
    auto errors = started->take_error();
    auto child = std::make_shared<process::SharedChild>(std::move(*started));
    auto handle = random::hex(12);
    if (!handle) {
        child->end_tree();
        return fail(handle.error());
    }

    auto run = std::make_shared<SessionRun>();
    run->handle = *handle;
    run->folder = folder;
    run->input = std::make_shared<AgentInput>(std::move(input));
    run->child = child;
    if (!run->input->wakeup.valid()) {
        child->end_tree();
        return fail(os_error_text(errno));
    }
    {
        std::lock_guard lock(m_mutex);
        m_sessions.emplace(*handle, Session{run->input, child});
    }

    auto self = shared_from_this();
    auto writing = start_thread([input = run->input] { input->write_lines(); });
    if (!writing) {
        stop(*handle);
        return fail(writing.error());
    }
    auto tail = start_thread([self, run, errors = std::move(errors)] { self->read_tail(run, errors.get()); });
    if (!tail) {
        stop(*handle);
        run->input->close();
        return fail(tail.error());
    }
    auto relaying = start_thread([self, run, output = std::move(output)]() mutable {
        self->relay(run, output.get());
        output.reset();
        self->finish(*run);
    });
    if (!relaying) {
        // The tail thread ends with the agent's error stream.
        stop(*handle);
        run->input->close();
        return fail(relaying.error());
    }

    logger()->info("agent session {} started: {} in {}", *handle, engine->label, folder.string());
    return *handle;
}

Result<void> AgentSessions::send(const std::string& handle, const Json& message) {
    std::shared_ptr<AgentInput> input;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(handle);
        if (it == m_sessions.end()) return fail("This session has ended.");
        input = it->second.input;
    }
    std::string line = dump_json(message);
    line.push_back('\n');
    return input->push(std::move(line));
}

void AgentSessions::stop(const std::string& handle) {
    Session session;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(handle);
        if (it == m_sessions.end()) return;
        session = std::move(it->second);
        m_sessions.erase(it);
    }
    session.child->end_tree();
}

void AgentSessions::stop_all() {
    {
        std::lock_guard lock(m_mutex);
        for (auto& [handle, session] : m_sessions) session.child->end_tree();
        m_sessions.clear();
    }
    // The relays now see their agents' output end; let them report before the
    // application tears down the event sink.
    std::unique_lock lock(m_threads_mutex);
    m_threads_changed.wait_for(lock, m_limits.exit_drain, [&] { return m_threads == 0; });
}

Result<void> AgentSessions::start_thread(std::move_only_function<void()> work) {
    {
        std::lock_guard lock(m_threads_mutex);
        ++m_threads;
    }
    try {
        std::thread([self = shared_from_this(), work = std::move(work)]() mutable {
            work();
            self->thread_ended();
        }).detach();
    } catch (const std::system_error& failure) {
        thread_ended();
        return fail(failure.what());
    }
    return {};
}

void AgentSessions::thread_ended() {
    {
        std::lock_guard lock(m_threads_mutex);
        --m_threads;
    }
    m_threads_changed.notify_all();
}

void AgentSessions::read_tail(const std::shared_ptr<SessionRun>& run, int errors) {
    // Lines are kept whole only up to what the cut keeps; the rest of a long line is
    // read and dropped, so that an agent flooding its error stream never stalls.
    LineSplitter splitter(tail_line_chars * 4);
    auto keep = [&](std::string_view line) {
        // Bytes that are not UTF-8 are replaced rather than ending the reader: the
        // agent would block once the pipe filled up.
        std::string text = utf8::valid(line) ? std::string(line) : text::lossy_utf8(line);
        text.resize(text::first_chars(text, tail_line_chars).size());
        std::lock_guard lock(run->tail_mutex);
        run->tail.push_back(std::move(text));
        while (run->tail.size() > tail_lines) run->tail.pop_front();
    };
    drain(errors, [&](std::string_view chunk) { splitter.feed(chunk, keep); });
    splitter.finish(keep);
    {
        std::lock_guard lock(run->tail_mutex);
        run->tail_done = true;
    }
    run->tail_changed.notify_all();
}

void AgentSessions::relay(const std::shared_ptr<SessionRun>& run, int output) {
    LineSplitter splitter(max_agent_line_bytes, Overlong::Drop);
    auto serve = [&](std::string_view line) { serve_line(*run, line); };
    drain(output, [&](std::string_view chunk) { splitter.feed(chunk, serve); });
    splitter.finish(serve);
}

void AgentSessions::keep_edits(std::shared_ptr<EditJournal> journal) {
    std::lock_guard lock(m_mutex);
    m_journal = std::move(journal);
}

void AgentSessions::serve_line(SessionRun& run, std::string_view line) {
    // Lines that are not JSON (including bytes that are not UTF-8) are dropped and the
    // relay reads on.
    auto value = parse_json(line);
    if (!value) return;
    if (value->is_object()) {
        auto method = value->find("method");
        if (method != value->end() && method->is_string() &&
            method->get_ref<const std::string&>().starts_with("fs/")) {
            std::shared_ptr<EditJournal> journal;
            {
                std::lock_guard lock(m_mutex);
                journal = m_journal;
            }
            BeforeWrite note;
            if (journal) {
                note = [&](const fs::path& path, const std::optional<std::string>& previous, std::string_view content) {
                    journal->record(run.handle, path, previous, content);
                };
            }
            FileAnswer answer = answer_file_request(*value, run.folder, note);
            std::string text = dump_json(answer.response);
            text.push_back('\n');
            (void)run.input->push(std::move(text)); // an agent that does not read loses the answer
            m_events.emit(message_event, Json{{"handle", run.handle}, {"message", file_notice(*value, answer.ok)}});
            return;
        }
    }
    Json payload = Json::object();
    payload["handle"] = run.handle;
    payload["message"] = std::move(*value);
    m_events.emit(message_event, payload);
}

void AgentSessions::finish(SessionRun& run) {
    std::optional<int> code = run.child->wait_for_exit();
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(run.handle);
        if (it != m_sessions.end() && it->second.child == run.child) m_sessions.erase(it);
    }
    // Nobody reads the agent any more: its writer ends and closes the agent's input.
    run.input->close();

    std::string tail;
    {
        std::unique_lock lock(run.tail_mutex);
        run.tail_changed.wait_for(lock, m_limits.tail_grace, [&] { return run.tail_done; });
        for (std::size_t i = 0; i < run.tail.size(); ++i) {
            if (i > 0) tail.push_back('\n');
            tail.append(run.tail[i]);
        }
    }
    logger()->info("agent session {} ended with code {}", run.handle,
                   code ? std::to_string(*code) : std::string("none"));
    Json payload = Json::object();
    payload["handle"] = run.handle;
    payload["code"] = code ? Json(*code) : Json(nullptr);
    payload["stderr_tail"] = std::move(tail);
    m_events.emit(exit_event, payload);
}

} // namespace tq::acp
