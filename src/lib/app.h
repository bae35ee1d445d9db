#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/commands.h"
#include "lib/events.h"
#include "lib/runtime.h"
#include "lib/shell.h"

namespace tq::lib {

// What a launch of the program was given: its arguments (the program path first) and
// the folder it was started in.
struct Launch {
    std::vector<std::string> arguments;
    std::string working_dir;
};

// What every feature is given when the application is assembled: the command table to
// add its commands to, the event sink, the shell and the runtime, and the moments of
// the application's life a feature may add work to.
class App {
public:
    App(Commands& commands, Events& events, Shell& shell, Runtime& runtime)
        : commands(commands), events(events), shell(shell), runtime(runtime) {}

    Commands& commands;
    Events& events;
    Shell& shell;
    Runtime& runtime;

    using LaunchHook = std::function<void(const Launch&)>;

    // Work to do once the window exists, before the event loop runs, on the window's
    // thread (starting a listener, showing the tray icon, taking the launch's links).
    void on_start(LaunchHook hook);
    // Work for a later launch of the program that handed its arguments over to this
    // one; runs on the window's thread, before the main window comes forward.
    void on_second_launch(LaunchHook hook);
    // Work to do while the application exits (ending agent sessions, for example).
    void on_exit(std::function<void()> hook);

    // Each runs its hooks in the order they were added; the exit hooks run only once.
    void run_start_hooks(const Launch& launch);
    void run_second_launch_hooks(const Launch& launch);
    void run_exit_hooks();

private:
    std::mutex m_mutex;
    std::vector<LaunchHook> m_start_hooks;
    std::vector<LaunchHook> m_second_launch_hooks;
    std::vector<std::function<void()>> m_exit_hooks;
};

} // namespace tq::lib
