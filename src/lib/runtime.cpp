#include "lib/runtime.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace tq::lib {

struct Runtime::Pool {
    explicit Pool(unsigned threads) : workers(threads) {}
    boost::asio::thread_pool workers;
};

Runtime::Runtime(unsigned workers) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    m_pool = std::make_unique<Pool>(workers);
}

Runtime::~Runtime() {
    m_pool->workers.join();
}

void Runtime::spawn(std::move_only_function<void()> task) {
    boost::asio::post(m_pool->workers, std::move(task));
}

void Runtime::spawn_blocking(std::move_only_function<void()> task) {
    // Blocking jobs are rare and bounded by the person's actions; a detached thread
    // each keeps them from holding a pool worker for seconds or minutes.
    std::thread(std::move(task)).detach();
}

} // namespace tq::lib
