#include "lib/runtime.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tq::lib {
namespace {

// How long a blocking worker without work stays for the next job.
constexpr std::chrono::seconds blocking_linger{30};

} // namespace

struct Runtime::Pool {
    explicit Pool(unsigned threads) : workers(threads) {}
    boost::asio::thread_pool workers;
};

// Workers are started on demand up to the limit and end after a while without work.
// They are detached and share this state, so that a job still running at exit (a dialog,
// a child process wait) does not hold the program's end.
struct Runtime::BlockingPool {
    explicit BlockingPool(unsigned limit) : most(std::max(limit, 1u)) {}

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            bool woken = changed.wait_for(lock, blocking_linger, [&] { return !queue.empty() || stopping; });
            --idle;
            if (queue.empty()) {
                if (stopping || !woken) break;
                continue;
            }
            auto task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            task = nullptr; // whatever the job held goes before the lock is taken again
            lock.lock();
        }
        --threads;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::move_only_function<void()>> queue;
    unsigned most;
    unsigned threads = 0;
    unsigned idle = 0;
    bool stopping = false;
};

Runtime::Runtime(unsigned workers, unsigned blocking_workers) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    m_pool = std::make_unique<Pool>(workers);
    m_blocking = std::make_shared<BlockingPool>(blocking_workers);
}

Runtime::~Runtime() {
    m_pool->workers.join();
    {
        std::lock_guard lock(m_blocking->mutex);
        m_blocking->stopping = true;
    }
    m_blocking->changed.notify_all();
}

void Runtime::spawn(std::move_only_function<void()> task) {
    boost::asio::post(m_pool->workers, std::move(task));
}

Result<void> Runtime::spawn_blocking(std::move_only_function<void()> task) {
    auto& pool = *m_blocking;
    std::unique_lock lock(pool.mutex);
    if (pool.idle <= pool.queue.size() && pool.threads < pool.most) {
        try {
            std::thread([state = m_blocking] { state->work(); }).detach();
            ++pool.threads;
        } catch (const std::system_error& failure) {
            // The job waits for a running worker; without any, it cannot run at all.
            if (pool.threads == 0) return fail(failure.code().message());
        }
    }
    pool.queue.push_back(std::move(task));
    lock.unlock();
    pool.changed.notify_one();
    return {};
}

} // namespace tq::lib
