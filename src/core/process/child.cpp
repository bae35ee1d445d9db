/*
 * Starts a child process, with a pipe for each standard stream that asks for one, and tracks it
 * until it is reaped. Child owns one process and the parent's ends of its pipes; destroying or
 * reassigning it closes those ends and kills and reaps a process that has not ended yet.
 * SharedChild takes over a Child for use from several threads, guarding each reap with a mutex and
 * ending the whole process tree when it is destroyed. The backend functions do the platform work:
 * start, wait, kill, detach and watch.
 */
#include "core/process/child.h"

#include <thread>

#include "core/process/child_backend.h"
#include "core/try.h"

namespace tq::process {
namespace {

Result<void> pipe_if(bool wanted, Pipe& pipe) {
    if (!wanted) return {};
    pipe = TRY(open_pipe());
    return {};
}

} // namespace

Result<Child> Child::spawn(const ChildCommand& command) {
    Pipe in, out, err;
    // A given input descriptor takes the place of the pipe, so no input pipe is opened then.
    TRY(pipe_if(command.input == Stream::Pipe && !command.input_descriptor, in));
    TRY(pipe_if(command.output == Stream::Pipe, out));
    TRY(pipe_if(command.error == Stream::Pipe, err));

    backend::ChildEnds ends;
    ends.input = command.input_descriptor ? *command.input_descriptor : in.read.get();
    ends.output = out.write.get();
    ends.error = err.write.get();
    Child child;
    // The child gets the read end of the input pipe and the write ends of the output pipes, while
    // the Child keeps the opposite ends.
    child.m_process = TRY(backend::start(command, ends));
    child.m_input = std::move(in.write);
    child.m_output = std::move(out.read);
    child.m_error = std::move(err.read);
    return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Ending the current process first means an overwritten Child never leaves its process
        // unreaped. The moved-from object is left with an empty process and no code.
        end();
        m_process = std::exchange(other.m_process, {});
        m_code = std::exchange(other.m_code, std::nullopt);
        m_input = std::move(other.m_input);
        m_output = std::move(other.m_output);
        m_error = std::move(other.m_error);
    }
    return *this;
}

Child::~Child() { end(); }

void Child::end() {
    close_input();
    close_output();
    close_error();
    // kill also waits, so after end the process has been reaped.
    if (m_process.pid > 0 && !m_process.reaped) kill();
    backend::close(m_process);
    m_process = {};
}

Result<std::optional<int>> Child::reap(bool block) {
    // Once reaped, the stored code answers each later call. A released or detached process is
    // marked reaped with no code, so it gives an error instead.
    if (m_process.reaped) {
        if (m_code) return m_code;
        return fail("The process was handed over or has already been waited for");
    }
    auto ended = TRY(backend::wait(m_process, block));
    // A non-blocking wait on a running process gives an empty optional, not an error.
    if (!ended) return std::optional<int>();
    m_code = ended->code;
    return m_code;
}

Result<std::optional<int>> Child::try_wait() { return reap(false); }

Result<int> Child::wait() {
    auto ended = TRY(reap(true));
    if (!ended) return fail("The process has not ended");
    return *ended;
}

Result<std::optional<int>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds poll_every) {
    for (;;) {
        auto ended = try_wait();
        // Returns on an error or an exit code. Otherwise it sleeps in steps of poll_every, so it
        // may return up to one step after the deadline.
        if (!ended || *ended) return ended;
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
        std::this_thread::sleep_for(poll_every);
    }
}

void Child::kill() {
    if (m_process.pid <= 0 || m_process.reaped) return;
    backend::kill(m_process);
    (void)wait();
}

void Child::reap_in_background() {
    close_input();
    close_output();
    close_error();
    if (m_process.pid <= 0 || m_process.reaped) {
        (void)release();
        return;
    }
    // The backend reaps it later; marking it reaped keeps end from killing it.
    backend::detach(std::exchange(m_process, {}));
    m_process.reaped = true;
}

// Gives up the process without waiting for it, returning its id; afterwards the id is -1.
pid_t Child::release() {
    close_input();
    close_output();
    close_error();
    backend::close(m_process);
    m_process.reaped = true;
    return std::exchange(m_process.pid, -1);
}

// The Child is marked reaped, so its destructor neither kills nor waits for the process now owned
// here.
SharedChild::SharedChild(Child child) : m_process(std::exchange(child.m_process, {})), m_code(child.m_code) {
    child.m_process.reaped = true;
    backend::watch(m_process);
}

SharedChild::~SharedChild() {
    end_tree();
    backend::close(m_process);
}

// The caller holds m_mutex.
void SharedChild::reap_locked(bool block) {
    if (m_process.reaped || m_process.pid <= 0) return;
    auto ended = backend::wait(m_process, block);
    if (!ended) {
        // Nothing that can be waited for: count it as ended without a code.
        m_process.reaped = true;
        return;
    }
    // A process ended by a signal leaves m_code empty.
    if (*ended && !(*ended)->signalled) m_code = (*ended)->code;
}

void SharedChild::end_tree() {
    std::lock_guard lock(m_mutex);
    if (m_process.reaped || m_process.pid <= 0) return;
    // The child is not reaped yet, so its id and its group's cannot be reused meanwhile.
    backend::kill_tree(m_process);
    reap_locked(true);
}

std::optional<int> SharedChild::wait_for_exit() {
    // When the backend cannot block until the end, this polls every 20 ms and releases the lock
    // between polls, so end_tree can still run. Otherwise it reaps with a blocking wait under the
    // lock.
    if (!backend::await_end(m_process)) {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                reap_locked(false);
                if (m_process.reaped) return m_code;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::lock_guard lock(m_mutex);
    reap_locked(true);
    return m_code;
}

} // namespace tq::process
