#include "engine/stream_cancellation.hpp"

#include <mutex>
#include <unordered_map>

#include "engine/events.hpp"

namespace engine {

namespace {

struct Entry {
    llm::CancelSender sender;
    std::uint64_t generation = 0;
};

struct StreamCancellationState {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t next_generation = 1;
};

StreamCancellationState& stream_cancellation_state() {
    static StreamCancellationState state;
    return state;
}

}  // namespace

StreamCancellationGuard::StreamCancellationGuard(StreamCancellationGuard&& other) noexcept
    : request_id_(std::move(other.request_id_)), generation_(other.generation_) {
    other.generation_ = 0;
}

StreamCancellationGuard& StreamCancellationGuard::operator=(StreamCancellationGuard&& other) noexcept {
    if (this != &other) {
        release();
        request_id_ = std::move(other.request_id_);
        generation_ = other.generation_;
        other.generation_ = 0;
    }
    return *this;
}

StreamCancellationGuard::~StreamCancellationGuard() {
    release();
}

void StreamCancellationGuard::release() {
    if (generation_ == 0) return;
    // The sender is dropped outside the lock: dropping it wakes the receivers.
    std::optional<llm::CancelSender> dropped;
    {
        auto& state = stream_cancellation_state();
        std::lock_guard lock(state.mutex);
        auto it = state.entries.find(request_id_);
        if (it != state.entries.end() && it->second.generation == generation_) {
            dropped.emplace(std::move(it->second.sender));
            state.entries.erase(it);
        }
    }
    generation_ = 0;
}

util::Result<StreamCancellation> register_stream_cancellation(std::string_view request_id) {
    llm::CancelSender sender(false);
    llm::CancelReceiver receiver = sender.subscribe();
    std::optional<llm::CancelSender> earlier;
    std::uint64_t generation = 0;
    {
        auto& state = stream_cancellation_state();
        std::lock_guard lock(state.mutex);
        generation = state.next_generation++;
        auto [it, inserted] = state.entries.try_emplace(std::string(request_id));
        if (!inserted) {
            if (it->second.sender.has_receivers()) it->second.sender.set(true);
            earlier.emplace(std::move(it->second.sender));
        }
        it->second.sender = std::move(sender);
        it->second.generation = generation;
    }
    return StreamCancellation{std::move(receiver),
                              StreamCancellationGuard(std::string(request_id), generation)};
}

void cancel_stream_request(std::string_view request_id) {
    auto& state = stream_cancellation_state();
    std::lock_guard lock(state.mutex);
    auto it = state.entries.find(std::string(request_id));
    if (it != state.entries.end() && it->second.sender.has_receivers()) it->second.sender.set(true);
}

bool stream_cancellation_registered(std::string_view request_id) {
    auto& state = stream_cancellation_state();
    std::lock_guard lock(state.mutex);
    return state.entries.count(std::string(request_id)) > 0;
}

void emit_stream_cancelled(std::string_view request_id, std::string_view mode) {
    emit_stream_chunk(
        request_id, mode == "agent" ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]");
    emit_stream_done(request_id);
}

}  // namespace engine
