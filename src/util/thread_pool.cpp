#include "util/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace util {

// One idle thread's wake-up. A poster takes the worker off the idle list under the pool's lock,
// leaves the job in `job` and calls `wake`; the worker runs the job without the pool's lock.
//
// Between going idle and falling asleep (`Looking`) the poster only flips the state and never
// touches the worker again. Once it sleeps (`Asleep`) the state is changed and the sleeper
// signalled under `mutex`, and the worker checks it under `mutex`: it cannot leave its wait, and
// later its thread, while a poster still holds this object.
struct ElasticPool::Worker {
    enum State : int { Looking, Handed, Asleep };
    std::atomic<int> state{Looking};
    // Guards job; cv waits on it; state is read without it.
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> job;  // empty when woken to stop

    void wake() {
        int expected = Looking;
        if (state.compare_exchange_strong(expected, Handed, std::memory_order_acq_rel)) return;
        std::lock_guard lock(mutex);
        state.store(Handed, std::memory_order_release);
        cv.notify_one();
    }

    // True when handed a job (or told to stop) within `limit`.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        int expected = Looking;
        state.compare_exchange_strong(expected, Asleep, std::memory_order_acq_rel);
        if (!cv.wait_for(lock, limit, [this] { return state.load(std::memory_order_acquire) == Handed; })) {
            return false;  // still Asleep: a later wait goes straight to sleep
        }
        state.store(Looking, std::memory_order_relaxed);
        return true;
    }

    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return state.load(std::memory_order_acquire) == Handed; });
        state.store(Looking, std::memory_order_relaxed);
    }
};

ElasticPool::ElasticPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : min_threads_(min_threads), max_threads_(max_threads < 1 ? 1 : max_threads), idle_retire_(idle_retire) {}

ElasticPool::~ElasticPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    for (Worker* w : idle_) w->wake();
    idle_.clear();
    // Workers are detached; wait (briefly) for idle ones to leave so none touches freed state.
    all_done_.wait_for(lock, std::chrono::seconds(2), [this] { return threads_ == 0; });
}

void ElasticPool::post(std::function<void()> job) {
    Worker* worker = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (idle_.empty()) {
            queue_.push_back(std::move(job));
            if (threads_ < max_threads_) {
                ++threads_;
                std::thread([this] { worker_loop(); }).detach();
            }
            return;
        }
        worker = idle_.back();
        idle_.pop_back();
        worker->job = std::move(job);
    }
    // Woken after the pool's lock is released: the worker does not need that lock to start the job.
    worker->wake();
}

std::size_t ElasticPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
}

void ElasticPool::worker_loop() {
    Worker self;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A thread goes idle only when the queue is empty, so jobs handed over directly never pass
        // one that was queued before them.
        if (!queue_.empty()) {
            {
                auto job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                job();
                // The job (and what it captured) goes before the lock is taken again, so posting
                // threads do not wait on the lock while it is freed.
            }
            lock.lock();
            continue;
        }
        if (stopping_) break;

        idle_.push_back(&self);
        bool retire = false;
        for (;;) {
            lock.unlock();
            if (self.wait_for(idle_retire_)) break;
            lock.lock();
            auto listed = std::find(idle_.begin(), idle_.end(), &self);
            if (listed == idle_.end()) {
                // A poster took this thread just as the wait ran out; its wake-up is on the way.
                lock.unlock();
                self.wait();
                break;
            }
            if (threads_ > min_threads_) {
                idle_.erase(listed);
                retire = true;
                break;
            }
            // One of the permanent threads: it keeps its place on the idle list and waits again.
        }
        if (retire) break;
        {
            auto job = std::move(self.job);
            if (job) job();
        }
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) all_done_.notify_all();
}

}  // namespace util
