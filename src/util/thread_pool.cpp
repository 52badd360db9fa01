#include "util/thread_pool.hpp"

#include <thread>

namespace util {

ElasticPool::ElasticPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : min_threads_(min_threads), max_threads_(max_threads < 1 ? 1 : max_threads), idle_retire_(idle_retire) {}

ElasticPool::~ElasticPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
    // Workers are detached; wait (briefly) for idle ones to leave so none touches freed state.
    all_done_.wait_for(lock, std::chrono::seconds(2), [this] { return threads_ == 0; });
}

void ElasticPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(job));
        if (idle_ <= queue_.size() - 1 && threads_ < max_threads_) {
            ++threads_;
            std::thread([this] { worker_loop(); }).detach();
            return;
        }
    }
    // Woken after the lock is released, so the worker does not wake only to wait for it.
    cv_.notify_one();
}

void ElasticPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool got = cv_.wait_for(lock, idle_retire_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) break;
        if (!got) {
            if (threads_ > min_threads_) break;
            continue;
        }
        {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            // The job (and what it captured) goes before the lock is taken again, so posting threads
            // do not wait on the lock while it is freed.
        }
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) all_done_.notify_all();
}

}  // namespace util
