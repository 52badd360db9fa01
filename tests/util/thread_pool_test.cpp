#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread_pool.hpp"

namespace {

using namespace std::chrono_literals;

// Counts finished jobs; `wait_for` gives up after a generous guard so a lost job fails the test
// instead of hanging it.
class Done {
public:
    void one() {
        std::lock_guard lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 30s, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace

TEST(ElasticPool, JobsStartInPostOrderWhetherQueuedOrHandedToAnIdleThread) {
    {
        util::ElasticPool pool(1, 1, 10s);
        std::mutex mutex;
        std::vector<int> order;
        Done done;
        constexpr int kJobs = 3000;
        for (int i = 0; i < kJobs; ++i) {
            pool.post([&, i] {
                {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                done.one();
            });
            // Now and then let the thread run dry, so the next jobs meet it idle: just idled, and asleep.
            if (i % 100 == 99) {
                ASSERT_TRUE(done.wait_for(i + 1));
                if (i % 200 == 199) std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(done.wait_for(kJobs));
        std::lock_guard lock(mutex);
        ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], i);
    }
}

TEST(ElasticPool, BlockingJobsEachGetAThreadAlsoWhenThreadsAreIdle) {
    {
        util::ElasticPool pool(0, 32, 10s);
        // Every job of a round waits until all of its round have started: a pool that counts a
        // thread already handed a job as free, or does not grow, never finishes the round.
        for (int round_size : {16, 16, 20}) {
            std::mutex mutex;
            std::condition_variable cv;
            int started = 0;
            std::atomic<int> saw_all{0};
            Done done;
            for (int i = 0; i < round_size; ++i) {
                pool.post([&] {
                    std::unique_lock lock(mutex);
                    ++started;
                    cv.notify_all();
                    if (cv.wait_for(lock, 30s, [&] { return started == round_size; })) ++saw_all;
                    lock.unlock();
                    done.one();
                });
            }
            ASSERT_TRUE(done.wait_for(round_size));
            EXPECT_EQ(saw_all.load(), round_size);
        }
    }
}

TEST(ElasticPool, EveryJobRunsOnceWithManyPostersWhileThreadsRetire) {
    {
        constexpr int kPosters = 8;
        constexpr int kPerPoster = 2000;
        std::vector<std::atomic<int>> runs(kPosters * kPerPoster);
        Done done;
        {
            // Idle threads retire after 1 ms, so waits run out while posts arrive.
            util::ElasticPool pool(1, 8, 1ms);
            std::vector<std::thread> posters;
            for (int p = 0; p < kPosters; ++p) {
                posters.emplace_back([&, p] {
                    for (int i = 0; i < kPerPoster; ++i) {
                        int id = p * kPerPoster + i;
                        pool.post([&, id] {
                            runs[id].fetch_add(1);
                            done.one();
                        });
                        if (i % 40 == 39) std::this_thread::sleep_for(std::chrono::milliseconds(1 + p % 3));
                    }
                });
            }
            for (auto& t : posters) t.join();
            ASSERT_TRUE(done.wait_for(kPosters * kPerPoster));
            // Threads above the minimum leave once idle.
            for (int i = 0; i < 3000 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(pool.thread_count(), 1u);
            pool.post([&] { done.one(); });  // the remaining thread still takes work
            ASSERT_TRUE(done.wait_for(kPosters * kPerPoster + 1));
        }
        for (std::size_t id = 0; id < runs.size(); ++id) {
            ASSERT_EQ(runs[id].load(), 1) << "job " << id;
        }
    }
}
