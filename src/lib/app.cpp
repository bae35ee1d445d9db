/*
 * Stores start, second-launch and exit hooks under one mutex and runs each list in insertion
 * order, outside the lock.
 */
#include "lib/app.h"

namespace tq::lib {
namespace {

// Hooks run from this copy, so one that registers another hook does not deadlock on the mutex.
template <typename Hooks>
Hooks copy_of(std::mutex& mutex, const Hooks& hooks) {
    std::lock_guard lock(mutex);
    return hooks;
}

} // namespace

void App::on_start(LaunchHook hook) {
    std::lock_guard lock(m_mutex);
    m_start_hooks.push_back(std::move(hook));
}

void App::on_second_launch(LaunchHook hook) {
    std::lock_guard lock(m_mutex);
    m_second_launch_hooks.push_back(std::move(hook));
}

void App::on_exit(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_exit_hooks.push_back(std::move(hook));
}

void App::run_start_hooks(const Launch& launch) {
    for (auto& hook : copy_of(m_mutex, m_start_hooks)) hook(launch);
}

void App::run_second_launch_hooks(const Launch& launch) {
    for (auto& hook : copy_of(m_mutex, m_second_launch_hooks)) hook(launch);
}

void App::run_exit_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(m_mutex);
        // Swapping leaves the list empty, so later calls run nothing.
        hooks.swap(m_exit_hooks);
    }
    for (auto& hook : hooks) hook();
}

} // namespace tq::lib
