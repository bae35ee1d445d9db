/*
 * Starts child processes with posix_spawn, each leading its own process group, with standard
 * input, output and error wired to pipes, a caller's descriptor or /dev/null. Child owns the pid
 * and the parent's pipe ends, and kills and reaps a child still running when it is destroyed or
 * assigned over. run_captured drives one child through a poll loop that feeds its input, drains
 * both outputs and checks for its end, killing the group past a time limit. run_streaming instead
 * hands each output line to a callback from two reader threads while it waits. LineTail keeps the
 * last lines under a mutex for such readers.
 */
#include "local_engine/child_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The inherited environment, which child_environment copies into each child's environment.
extern char** environ;

namespace tq::local_engine {
namespace {

using Clock = std::chrono::steady_clock;

// Size of one read while capturing; read_available loops until the pipe is empty, so this bounds
// only the stack buffer of one call.
constexpr std::size_t read_chunk = 65536;
constexpr std::size_t stream_chunk = 8192;
// A line longer than this is cut while it streams: it would be shortened to a few
// hundred characters anyway, and a flood without line feeds must not grow without bound.
constexpr std::size_t max_streamed_line = 1 << 20;

// Closes a descriptor and marks it closed, so a second call on the same variable does nothing; -1
// means no descriptor everywhere in this file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns both ends of a pipe. spawn swaps the parent's end out, so the destructor closes only the
// child's end, or both ends on an early return.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

Result<void> open_pipe(Pipe& pipe) {
    int fds[2];
    // O_CLOEXEC keeps these ends out of any program started later; the child gets only the dup2
    // copies on its standard descriptors.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
    pipe.read = fds[0];
    pipe.write = fds[1];
    return {};
}

// Folds a wait status into one code: a normal exit gives its own code, a death by signal gives 128
// plus the signal, so SIGKILL (9) gives 137, and any other status gives -1.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The environment for the child: the inherited one with the command's values set.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool replaced = false;
        // A name set by the command drops every inherited entry with that name, so only the
        // command's value remains; an entry without '=' counts its whole text as the name.
        for (const auto& [key, value] : command.env) replaced = replaced || key == name;
        if (!replaced) entries.emplace_back(text);
    }
    // The command's values go after the inherited entries, in the command's order.
    for (const auto& [key, value] : command.env) entries.push_back(key + "=" + value);
    return entries;
}

// The pointers point into `texts`, so it must outlive them and stay unchanged; the trailing null
// ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the program:
// the signal is blocked on this thread and a pending one is taken back.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t written = ::write(fd, data, size);
    int saved = errno;
    // Only a write that failed with EPIPE leaves a SIGPIPE pending on this thread. Taking it with
    // a zero timeout before the old mask returns keeps it from being delivered; EINTR retries the
    // take.
    if (written < 0 && saved == EPIPE) {
        timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The mask calls may change errno, and callers test errno after a negative result.
    errno = saved;
    return written;
}

// Reads everything there is now (the descriptor is non-blocking); false at end of
// stream or on an error other than EINTR/EAGAIN.
bool read_available(int fd, std::string& into) {
    std::array<char, read_chunk> buffer;
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        // EAGAIN means the pipe is drained for now and stays open; any other error counts as end
        // of stream, and the caller closes the descriptor.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    // If F_GETFL fails, the descriptor stays blocking.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocking reads until end of stream or an error other than EINTR, so each call needs a thread of
// its own.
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
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            auto feed = chunk.find('\n');
            auto piece = chunk.substr(0, feed);
            // Once a line is cut, the rest of it up to its line feed is dropped. room is what may
            // still be added: with 1,048,570 bytes pending only 6 more are kept, and cut is set if
            // the piece is longer.
            if (!cut) {
                auto room = max_streamed_line - pending.size();
                pending.append(piece.substr(0, room));
                cut = piece.size() > room;
            }
            // A piece without a line feed stays pending, and the next chunk continues it.
            if (feed == std::string_view::npos) break;
            finish_line();
            chunk.remove_prefix(feed + 1);
        }
    }
    // A last line without a line feed is still delivered at end of stream; an empty trailing piece
    // is not.
    if (!pending.empty()) finish_line();
}

} // namespace

std::string system_error_text(int error_number) { return std::strerror(error_number); }

// An existing name gets the new value in place and keeps its position; otherwise the pair is
// appended, so this method never adds a name twice.
ChildCommand& ChildCommand::set_env(std::string name, std::string value) {
    for (auto& entry : env) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return *this;
        }
    }
    env.emplace_back(std::move(name), std::move(value));
    return *this;
}

Result<Child> Child::spawn(const ChildCommand& command) {
    Pipe in, out, err;
    // A caller's input descriptor takes the place of the pipe, so no pipe is opened even when
    // input is Pipe.
    if (command.input == Stream::Pipe && !command.input_descriptor) {
        // On an early return the Pipe destructors close any ends opened so far.
        if (auto opened = open_pipe(in); !opened) return fail(opened.error());
    }
    if (command.output == Stream::Pipe) {
        if (auto opened = open_pipe(out); !opened) return fail(opened.error());
    }
    if (command.error == Stream::Pipe) {
        if (auto opened = open_pipe(err); !opened) return fail(opened.error());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A stream without a pipe reads from or writes to /dev/null, so the child does not share this
    // process's standard descriptors.
    if (command.input_descriptor) posix_spawn_file_actions_adddup2(&actions, *command.input_descriptor, STDIN_FILENO);
    else if (in.read >= 0) posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out.write >= 0) posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err.write >= 0) posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    // The child starts with default signal handling and nothing blocked, whatever this
    // program ignores (SIGPIPE) or blocks on the spawning thread.
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    // Group 0 makes the child lead a new group whose id is its pid, which kill() relies on when it
    // signals -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_texts;
    argv_texts.push_back(command.program.string());
    for (const auto& arg : command.args) argv_texts.push_back(arg);
    auto argv = pointers(argv_texts);
    auto env_texts = child_environment(command);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    // A name without a slash is searched in PATH by posix_spawnp; any slash makes it a path,
    // relative to the working directory.
    const bool bare_name = command.program.native().find('/') == std::string::npos;
    int started = bare_name ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data())
                            : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The spawn functions return the error number rather than setting errno.
    if (started != 0) return fail(system_error_text(started));

    Child child;
    child.m_pid = pid;
    // The parent's ends move into the child, and the child's ends stay in the Pipe objects, which
    // close them on return. Otherwise this process would keep a write end open and the reads would
    // never see end of stream.
    std::swap(child.m_input, in.write);
    std::swap(child.m_output, out.read);
    std::swap(child.m_error, err.read);
    return child;
}

// Starts from the default members; the move assignment then takes the other's pid and descriptors
// and leaves it nothing to release.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Kills and reaps whatever this object held before it takes the other's child.
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_reaped = std::exchange(other.m_reaped, false);
        m_input = std::exchange(other.m_input, -1);
        m_output = std::exchange(other.m_output, -1);
        m_error = std::exchange(other.m_error, -1);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    close_input();
    close_output();
    close_error();
    // The pipes close first, so the child sees end of input; a child not yet reaped is then killed
    // with its group and reaped.
    if (m_pid > 0 && !m_reaped) kill();
    m_pid = -1;
}

void Child::close_input() { close_fd(m_input); }
void Child::close_output() { close_fd(m_output); }
void Child::close_error() { close_fd(m_error); }

Result<std::optional<int>> Child::try_wait() {
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            return exit_code_of(status);
        }
        // Zero means the child still runs: an empty optional, not an error.
        if (done == 0) return std::optional<int>();
        if (errno == EINTR) continue;
        // ECHILD means there is no such child to wait for any more, so it counts as reaped and
        // kill will not signal that pid.
        m_reaped = errno == ECHILD;
        return fail(system_error_text(errno));
    }
}

Result<int> Child::wait() {
    int status = 0;
    while (true) {
        pid_t done = ::waitpid(m_pid, &status, 0);
        if (done == m_pid) {
            m_reaped = true;
            return exit_code_of(status);
        }
        if (errno == EINTR) continue;
        m_reaped = errno == ECHILD;
        return fail(system_error_text(errno));
    }
}

// The group signal reaches whatever the child started, and the direct one the child itself; the
// wait then reaps it, blocking until the kill takes effect.
void Child::kill() {
    if (m_pid <= 0 || m_reaped) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    (void)wait();
}

Result<Captured> run_captured(ChildCommand command, const std::optional<std::string>& input, CaptureLimits limits) {
    // Given input forces a fresh pipe and drops any descriptor the command carried.
    if (input) {
        command.input = Stream::Pipe;
        command.input_descriptor.reset();
    }
    const auto started = Clock::now();
    auto spawned = Child::spawn(command);
    if (!spawned) return fail(spawned.error());
    Child& child = *spawned;

    Captured captured;
    std::size_t written = 0;
    // With no input or empty input the pipe closes at once, so the child reads end of input.
    // Otherwise it turns non-blocking, so a full pipe makes write return EAGAIN and the loop keeps
    // draining the outputs.
    if (child.input() >= 0) {
        if (!input || input->empty()) child.close_input();
        else set_nonblocking(child.input());
    }
    if (child.output() >= 0) set_nonblocking(child.output());
    if (child.error() >= 0) set_nonblocking(child.error());

    std::optional<int> exit_code;
    while (true) {
        // The watch list is rebuilt each round from the descriptors still open, since closed ones
        // are -1.
        std::array<pollfd, 3> watched{};
        nfds_t count = 0;
        if (child.output() >= 0) watched[count++] = {child.output(), POLLIN, 0};
        if (child.error() >= 0) watched[count++] = {child.error(), POLLIN, 0};
        if (child.input() >= 0) watched[count++] = {child.input(), POLLOUT, 0};
        // The loop ends only when the child has ended and every pipe is closed, so output written
        // just before the exit is kept.
        if (exit_code && count == 0) break;

        // The poll timeout is also the interval between checks for the child's end, 30 ms by
        // default, even when no pipe is watched.
        int ready = ::poll(watched.data(), count, static_cast<int>(limits.poll_every.count()));
        if (ready < 0 && errno != EINTR) return fail(system_error_text(errno));
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (watched[i].revents == 0) continue;
            int fd = watched[i].fd;
            if (fd == child.output()) {
                if (!read_available(fd, captured.output)) child.close_output();
            } else if (fd == child.error()) {
                if (!read_available(fd, captured.error)) child.close_error();
            } else if (fd == child.input()) {
                // Writes the rest from `written` on; a partial write only moves the offset forward
                // for the next round.
                ssize_t sent = write_without_sigpipe(fd, input->data() + written, input->size() - written);
                // EPIPE, where the child closed its input, kills the child and fails the whole
                // run.
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    std::string text = system_error_text(errno);
                    child.kill();
                    return fail(text);
                }
                if (sent > 0) written += static_cast<std::size_t>(sent);
                if (written == input->size()) child.close_input();
            }
        }

        // The child's end is checked once per round until it is known, then kept while the pipes
        // drain.
        if (!exit_code) {
            auto ended = child.try_wait();
            if (!ended) return fail(ended.error());
            exit_code = *ended;
        }
        // The limit counts from before the spawn and covers the whole run.
        const bool past_limit = limits.time_limit && Clock::now() - started > *limits.time_limit;
        // A child still running past the limit is killed with its group; what was captured so far
        // comes back with timed_out set and exit code -1.
        if (!exit_code && past_limit) {
            child.kill();
            captured.timed_out = true;
            return captured;
        }
        // Something the child started may hold its pipes open after it ended; within a
        // time limit, what arrived by then is the output.
        if (exit_code && past_limit) {
            // One last drain before leaving pipes that something else still holds open.
            if (child.output() >= 0) (void)read_available(child.output(), captured.output);
            if (child.error() >= 0) (void)read_available(child.error(), captured.error);
            break;
        }
    }
    captured.exit_code = *exit_code;
    return captured;
}

Result<int> run_streaming(const ChildCommand& command, const std::function<void(std::string_view line)>& on_line) {
    ChildCommand piped = command;
    piped.output = Stream::Pipe;
    // Both outputs are forced to pipes because the readers need them; input stays as the command
    // set it.
    piped.error = Stream::Pipe;
    auto spawned = Child::spawn(piped);
    if (!spawned) return fail(spawned.error());
    Child& child = *spawned;

    std::vector<std::thread> readers;
    try {
        // One reader per pipe, so neither pipe fills while the other is read. If a thread cannot
        // start, the child's group is killed first, so a reader already started sees end of stream
        // and its join returns.
        for (int fd : {child.output(), child.error()}) readers.emplace_back([fd, &on_line] { read_lines(fd, on_line); });
    } catch (const std::system_error& error) {
        child.kill();
        for (auto& reader : readers) reader.join();
        return fail(error.what());
    }
    // The readers finish only once every holder of the pipes' write ends has closed them, which
    // may be after the child's exit.
    auto exit_code = child.wait();
    for (auto& reader : readers) reader.join();
    return exit_code;
}

// Keeps at most capacity lines and drops the oldest; a capacity of 0 keeps none.
void LineTail::push(std::string line) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
    while (m_lines.size() > m_capacity) m_lines.pop_front();
}

std::vector<std::string> LineTail::lines() const {
    std::lock_guard lock(m_mutex);
    return {m_lines.begin(), m_lines.end()};
}

bool LineTail::empty() const {
    std::lock_guard lock(m_mutex);
    return m_lines.empty();
}

// Puts one line feed between lines and none at the end; no lines give an empty text.
std::string LineTail::joined() const {
    std::lock_guard lock(m_mutex);
    std::string text;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += m_lines[i];
    }
    return text;
}

} // namespace tq::local_engine
