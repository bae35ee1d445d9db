#include "lib/app.h"

namespace tq::lib {

void App::on_exit(std::function<void()> hook) {
    std::lock_guard lock(m_exit_mutex);
    m_exit_hooks.push_back(std::move(hook));
}

void App::run_exit_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(m_exit_mutex);
        hooks.swap(m_exit_hooks);
    }
    for (auto& hook : hooks) hook();
}

} // namespace tq::lib
