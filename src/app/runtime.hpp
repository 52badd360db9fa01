#pragma once
// The async runtime: an Asio io_context run by a few threads for tasks and timers, a pool for
// blocking work that grows on demand, and the dispatch workers that run synchronous commands.
// Asio itself stays out of this header; code that needs timers or coroutines includes
// app/runtime_asio.hpp.
#include <functional>

namespace app::runtime {

// Posts a detached task onto the io_context.
void spawn(std::function<void()> task);

// Runs blocking work on the pool for blocking work (a thread is added when every one is busy).
void spawn_blocking(std::function<void()> work);

// Runs a synchronous command's routine on a dispatch worker thread.
void spawn_dispatch(std::function<void()> work);

}  // namespace app::runtime
