#pragma once
// A pool that grows on demand: work never waits behind long-running jobs (a model call, a streamed
// turn) while a thread can still be added; idle threads above `min_threads` retire after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace util {

class ElasticPool {
public:
    ElasticPool(std::size_t min_threads, std::size_t max_threads,
                std::chrono::milliseconds idle_retire = std::chrono::seconds(10));
    ~ElasticPool();
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void post(std::function<void()> job);

private:
    void worker_loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t min_threads_;
    std::size_t max_threads_;
    std::chrono::milliseconds idle_retire_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::condition_variable all_done_;
};

}  // namespace util
