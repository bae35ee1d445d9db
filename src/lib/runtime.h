#pragma once

#include <functional>
#include <memory>

#include "core/result.h"

namespace tq::lib {

// At most this many blocking jobs run at once; later ones wait for a free worker.
inline constexpr unsigned max_blocking_workers = 32;

// The asynchronous runtime behind the command surface: a fixed pool of workers for
// short tasks, and a bounded pool of workers for blocking jobs (credential store, child
// process waits, dialogs) so that slow work never starves the short tasks.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0, unsigned blocking_workers = max_blocking_workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::move_only_function<void()> task);
    // Fails with the system's text when no worker exists and none can be started; the
    // task is then dropped without running.
    [[nodiscard]] Result<void> spawn_blocking(std::move_only_function<void()> task);

private:
    struct Pool;
    struct BlockingPool;
    std::unique_ptr<Pool> m_pool;
    std::shared_ptr<BlockingPool> m_blocking;
};

} // namespace tq::lib
