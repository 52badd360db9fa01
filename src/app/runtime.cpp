#include "app/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "app/runtime_asio.hpp"
#include "util/thread_pool.hpp"

namespace app::runtime {

namespace {

struct Runtime {
    boost::asio::io_context io{};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;

    Runtime() {
        unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < n; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
        // The process exits without a shutdown step; the runtime threads go with it.
        for (auto& t : threads) t.detach();
    }
};

// Intentionally leaked: background tasks may still run while static destructors execute at exit.
Runtime& rt() {
    static Runtime* runtime = new Runtime();
    return *runtime;
}

util::ElasticPool& blocking_pool() {
    static auto* pool = new util::ElasticPool(0, 512);
    return *pool;
}

util::ElasticPool& dispatch_pool() {
    static auto* pool = new util::ElasticPool(2, 256);
    return *pool;
}

}  // namespace

boost::asio::io_context& io() { return rt().io; }

void spawn(std::function<void()> task) { boost::asio::post(rt().io, std::move(task)); }

void spawn_blocking(std::function<void()> work) { blocking_pool().post(std::move(work)); }

void spawn_dispatch(std::function<void()> work) { dispatch_pool().post(std::move(work)); }

}  // namespace app::runtime
