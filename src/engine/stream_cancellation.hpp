#pragma once
// Stopping a streamed turn by its request id: the process-wide registry of cancellation signals,
// one per running turn, and the guard that takes a turn's entry out whichever way the turn ends.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sink.hpp"
#include "llm/llm.hpp"
#include "util/result.hpp"

namespace engine {

// Removes its turn's entry when it ends. An entry that a later turn registered under the same id
// is left alone, so that later turn can still be stopped by its id.
class StreamCancellationGuard {
  public:
    StreamCancellationGuard(std::string request_id, std::uint64_t generation)
        : request_id_(std::move(request_id)), generation_(generation) {}
    StreamCancellationGuard(StreamCancellationGuard&& other) noexcept;
    StreamCancellationGuard& operator=(StreamCancellationGuard&& other) noexcept;
    StreamCancellationGuard(const StreamCancellationGuard&) = delete;
    StreamCancellationGuard& operator=(const StreamCancellationGuard&) = delete;
    ~StreamCancellationGuard();

    const std::string& request_id() const { return request_id_; }

  private:
    void release();
    std::string request_id_;
    std::uint64_t generation_ = 0;  // 0 once moved from
};

struct StreamCancellation {
    llm::CancelReceiver receiver;  // false until the turn is stopped
    StreamCancellationGuard guard;
};

// Registers a new signal (false, or true when a stop for the id came first) under the request id. An earlier turn still registered under the
// same id is stopped first and loses the entry. "取消状态异常，请重试" is kept for a registry that
// cannot be used; with this registry that does not happen.
util::Result<StreamCancellation> register_stream_cancellation(std::string_view request_id);

// Sets the signal of that id, waking every waiter; an unknown id is not an error. The entry stays
// until its guard ends. A stop for an id that no turn has registered yet (nor ended in the last 30
// seconds) is kept for 30 seconds: a turn that registers the id within them starts stopped.
void cancel_stream_request(std::string_view request_id);

// Whether an entry exists under the id (for tests and diagnostics).
bool stream_cancellation_registered(std::string_view request_id);

// The closing note of a stopped turn ("chat-stream-chunk", sent directly) and "chat-stream-done".
void emit_stream_cancelled(TurnSink& sink, std::string_view request_id, std::string_view mode);
void emit_stream_cancelled(std::string_view request_id, std::string_view mode);

}  // namespace engine
