#include "lib/runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
// A job still running when the runtime goes (a dialog, a child process wait) must not
// hold the program's end, so such a worker is let go and finishes on its own, sharing
// this state. Workers that end without a job are joined, when the runtime goes or at the
// next start of one, so that everything a worker's thread leaves behind (the TLS
// library's per-thread state, for one) is gone before the program ends.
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
            ++busy;
            lock.unlock();
            task();
            // Out of the job before what it held goes, so that anyone waiting on that
            // finds this worker no longer inside a job.
            --busy;
            task = nullptr; // whatever the job held goes before the lock is taken again
            lock.lock();
        }
        --threads;
        // A worker let go at the runtime's end is no longer listed and just ends.
        if (auto self = running.extract(std::this_thread::get_id())) ended.push_back(std::move(self.mapped()));
        changed.notify_all();
    }

    // Takes the workers that have ended, to be joined without the lock held.
    std::vector<std::thread> take_ended() {
        std::vector<std::thread> taken;
        taken.swap(ended);
        return taken;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::move_only_function<void()>> queue;
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> ended;
    unsigned most;
    unsigned threads = 0;
    unsigned idle = 0;
    // Workers inside a job; left without the lock, read under it.
    std::atomic<unsigned> busy = 0;
    bool stopping = false;
};

namespace {

void join_all(std::vector<std::thread> workers) {
    for (auto& worker : workers) worker.join();
}

} // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_workers) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    m_pool = std::make_unique<Pool>(workers);
    m_blocking = std::make_shared<BlockingPool>(blocking_workers);
}

Runtime::~Runtime() {
    m_pool->workers.join();
    auto& pool = *m_blocking;
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(pool.mutex);
        pool.stopping = true;
        pool.changed.notify_all();
        // Idle workers end at once; those inside a job are not waited for.
        pool.changed.wait(lock, [&] { return pool.threads == pool.busy; });
        for (auto& [id, worker] : pool.running) worker.detach();
        pool.running.clear();
        ended = pool.take_ended();
    }
    join_all(std::move(ended));
}

void Runtime::spawn(std::move_only_function<void()> task) {
    boost::asio::post(m_pool->workers, std::move(task));
}

Result<void> Runtime::spawn_blocking(std::move_only_function<void()> task) {
    auto& pool = *m_blocking;
    std::unique_lock lock(pool.mutex);
    if (pool.idle <= pool.queue.size() && pool.threads < pool.most) {
        try {
            // Listed under the lock before the worker can take it to run.
            std::thread worker([state = m_blocking] { state->work(); });
            const auto id = worker.get_id();
            pool.running.emplace(id, std::move(worker));
            ++pool.threads;
        } catch (const std::system_error& failure) {
            // The job waits for a running worker; without any, it cannot run at all.
            if (pool.threads == 0) return fail(failure.code().message());
        }
    }
    pool.queue.push_back(std::move(task));
    auto ended = pool.take_ended();
    lock.unlock();
    pool.changed.notify_one();
    join_all(std::move(ended));
    return {};
}

} // namespace tq::lib
