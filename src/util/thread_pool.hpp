#pragma once
// A pool that grows on demand: work never waits behind long-running jobs (a model call, a streamed
// turn) while a thread can still be added; idle threads above `min_threads` retire after a while.
// Jobs start in the order they were posted. A job goes straight to the most recently idled thread
// (its stack and caches are the warmest), woken on its own, so one post wakes exactly one thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace util {

class ElasticPool {
public:
    ElasticPool(std::size_t min_threads, std::size_t max_threads,
                std::chrono::milliseconds idle_retire = std::chrono::seconds(10));
    ~ElasticPool();
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void post(std::function<void()> job);

    // Threads alive now, busy or idle.
    std::size_t thread_count();

private:
    struct Worker;
    void worker_loop();

    // Guards queue_, idle_, threads_ and stopping_; all_done_ waits on it.
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;  // holds jobs only while no thread is idle
    std::vector<Worker*> idle_;                // idle threads, the most recently idled last
    std::size_t min_threads_;
    std::size_t max_threads_;
    std::chrono::milliseconds idle_retire_;
    std::size_t threads_ = 0;
    bool stopping_ = false;
    std::condition_variable all_done_;
};

}  // namespace util
