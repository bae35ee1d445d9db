#pragma once

#include <functional>
#include <memory>

namespace tq::lib {

// The asynchronous runtime behind the command surface: a fixed pool of workers for
// short tasks, and a thread per blocking job (credential store, child process waits,
// dialogs) so that slow work never starves the pool.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::move_only_function<void()> task);
    void spawn_blocking(std::move_only_function<void()> task);

private:
    struct Pool;
    std::unique_ptr<Pool> m_pool;
};

} // namespace tq::lib
