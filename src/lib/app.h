#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "lib/commands.h"
#include "lib/events.h"
#include "lib/runtime.h"
#include "lib/shell.h"

namespace tq::lib {

// What every feature is given when the application is assembled: the command table to
// add its commands to, the event sink, the shell and the runtime.
class App {
public:
    App(Commands& commands, Events& events, Shell& shell, Runtime& runtime)
        : commands(commands), events(events), shell(shell), runtime(runtime) {}

    Commands& commands;
    Events& events;
    Shell& shell;
    Runtime& runtime;

    // Work to do while the application exits (ending agent sessions, for example).
    void on_exit(std::function<void()> hook);
    // Runs every exit hook once, in the order they were added.
    void run_exit_hooks();

private:
    std::mutex m_exit_mutex;
    std::vector<std::function<void()>> m_exit_hooks;
};

// Adds every feature's commands to the table (defined with the feature list).
void register_commands(App& app);

} // namespace tq::lib
