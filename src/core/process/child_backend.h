#pragma once

// The primitives a platform backend gives `Child` and `SharedChild`
// (platform/linux/child_process.cpp, platform/windows/child_process.cpp). Everything
// else about a child, owning its pipes, waiting with a deadline, sharing it between the
// one who ends it and the one who waits, is the same on every system and lives in
// core/process/child.cpp.

#include <optional>

#include "core/process/child.h"

namespace tq::process::backend {

// The child's own ends of its standard streams; -1 gives it the null device.
struct ChildEnds {
    int input = -1;
    int output = -1;
    int error = -1;
};

// How a process ended: its exit code, and whether a signal ended it (the code is then
// 128 + the signal; never so on Windows).
struct Ended {
    int code = -1;
    bool signalled = false;
};

// Starts the command with the given ends as its standard streams, in the group it asks
// for. The ends stay the caller's.
[[nodiscard]] Result<Process> start(const ChildCommand& command, const ChildEnds& ends);

// Reaps the process once it has ended: how it ended, or nothing while it runs (only when
// not `block`ing). Sets `reaped` once it ended or nothing is left to wait for.
[[nodiscard]] Result<std::optional<Ended>> wait(Process& process, bool block);

// Kills the process's group (its job) and the process, without reaping it.
void kill(Process& process);

// Kills everything the process started, however far down and wherever it went, and the
// process itself, without reaping it.
void kill_tree(Process& process);

// Prepares a process to be waited for by `await_end` (on Linux, a process descriptor).
void watch(Process& process);

// Blocks until the process has ended, without reaping it, so that its id stays its own;
// false when this system cannot (the caller then polls `wait`). Reads only what `watch`
// set up, so another thread may reap or kill meanwhile.
[[nodiscard]] bool await_end(const Process& process);

// Lets the process run on by itself: nothing of it lingers once it ends.
void detach(Process process);

// Lets go of what the backend holds for the process (handles, descriptors); the process
// itself is not touched.
void close(Process& process);

} // namespace tq::process::backend
