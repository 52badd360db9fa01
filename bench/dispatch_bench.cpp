// Cost of the routing machinery: name lookup, argument reading, the handler call and the reply body.
// The handler itself does nothing, so the figures are what dispatch adds to every command.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/dispatch.hpp"
#include "util/thread_pool.hpp"

namespace {

// Threads of this process now (from /proc): shows a pool that grew while a single caller used it.
double process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
    }
    return 0;
}

const app::CommandTable& table() {
    static const app::CommandTable t = [] {
        app::CommandTable t;
        t.add_sync("get_session_messages_page",
                   {app::arg::text("sessionId"), app::arg::u32("offset"), app::arg::u32("limit")},
                   [](const app::Args& a) {
                       return app::ApiResponse::success(
                           app::OrderedJson{{"session_id", a.text(0)}, {"offset", a.u32(1)}, {"limit", a.u32(2)}});
                   });
        return t;
    }();
    return t;
}

const app::Json& payload() {
    static const app::Json p = app::Json::parse(R"({"sessionId":"3f0c2a8e-1b7d-4c55-9a51-2d4e6f708192","offset":40,"limit":20})");
    return p;
}

// dispatch on the calling thread, as a dispatch worker runs it.
void BM_DispatchSync(benchmark::State& state) {
    const auto& t = table();
    std::size_t bytes = 0;
    for (auto _ : state) {
        app::dispatch(t, app::Call{"get_session_messages_page", payload(), false,
                                   [&](app::Answer a) { bytes += a.body.size(); }});
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_DispatchSync)->Threads(1)->Threads(8)->UseRealTime();

// submit → dispatch worker → answer, as the window and the driver use it (includes the thread hop).
void BM_SubmitRoundTrip(benchmark::State& state) {
    const auto& t = table();
    for (auto _ : state) {
        std::promise<void> done;
        app::submit(t, app::Call{"get_session_messages_page", payload(), false, [&](app::Answer) { done.set_value(); }});
        done.get_future().wait();
    }
    if (state.thread_index() == 0) state.counters["process_threads"] = process_threads();
}
BENCHMARK(BM_SubmitRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

// The floor of the round trip: the same two thread hops (a job handed to an idle worker through a
// mutex and condition variable, its answer back through a promise) with nothing of ours between.
class BareWorker {
public:
    BareWorker() {
        for (int i = 0; i < 2; ++i) std::thread([this] { loop(); }).detach();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

void BM_ThreadHopFloor(benchmark::State& state) {
    static BareWorker* worker = new BareWorker();
    for (auto _ : state) {
        std::promise<void> done;
        worker->post([&] { done.set_value(); });
        done.get_future().wait();
    }
}
BENCHMARK(BM_ThreadHopFloor)->Threads(1)->Threads(8)->UseRealTime();

// The same bare hops with the same work on the worker as a submitted call (the routing of the same
// call): an empty job often answers before the caller has gone to sleep, this one rarely does, so
// this is the floor that pays the caller's wake-up as `submit` does.
void BM_ThreadHopFloorWithWork(benchmark::State& state) {
    static BareWorker* worker = new BareWorker();
    const auto& t = table();
    for (auto _ : state) {
        std::promise<void> done;
        worker->post([&] {
            app::dispatch(t, app::Call{"get_session_messages_page", payload(), false, [&](app::Answer) {
                                           done.set_value();
                                       }});
        });
        done.get_future().wait();
    }
}
BENCHMARK(BM_ThreadHopFloorWithWork)->Threads(1)->Threads(8)->UseRealTime();

// Our pool (as the dispatch pool is made: its threads sleep at once when idle, as the bare worker's
// do) with an empty job, and with the same work as a submitted call made on the worker (tells the
// pool's own share from that of a payload made by the caller and freed by the worker).
util::ElasticPool& pool_for(benchmark::State&) {
    static auto* pool = new util::ElasticPool(2, 256);
    return *pool;
}

void BM_PoolHop(benchmark::State& state) {
    util::ElasticPool& pool = pool_for(state);
    for (auto _ : state) {
        std::promise<void> done;
        pool.post([&] { done.set_value(); });
        done.get_future().wait();
    }
    state.counters["pool_threads"] = static_cast<double>(pool.thread_count());
}
BENCHMARK(BM_PoolHop)->UseRealTime();

void BM_PoolHopWithWork(benchmark::State& state) {
    util::ElasticPool& pool = pool_for(state);
    const auto& t = table();
    for (auto _ : state) {
        std::promise<void> done;
        pool.post([&] {
            app::dispatch(t, app::Call{"get_session_messages_page", payload(), false, [&](app::Answer) {
                                           done.set_value();
                                       }});
        });
        done.get_future().wait();
    }
    state.counters["pool_threads"] = static_cast<double>(pool.thread_count());
}
BENCHMARK(BM_PoolHopWithWork)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
