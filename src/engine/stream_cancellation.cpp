#include "engine/stream_cancellation.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "engine/events.hpp"

namespace engine {

namespace {

struct Entry {
    llm::CancelSender sender;
    std::uint64_t generation = 0;
};

using Clock = std::chrono::steady_clock;

// A stop can reach the back end before the turn it names has registered (the page sends it in the
// first moments of a turn): it is kept this long, and a turn registering that id meanwhile starts
// stopped. Ids of turns that ended are kept as long, so a late stop for one is not kept for a
// later turn. Both lists are bounded; the oldest entries go first.
constexpr std::chrono::seconds kEarlyStopKept{30};
constexpr std::size_t kKeptIdsLimit = 4096;

struct StreamCancellationState {
    // Guards entries, next_generation, early_stops and ended.
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t next_generation = 1;
    std::unordered_map<std::string, Clock::time_point> early_stops;  // id → until when it is kept
    std::unordered_map<std::string, Clock::time_point> ended;        // id → until when it is kept
};

// Drops expired entries, then the ones that expire first while the list is over its limit.
void prune(std::unordered_map<std::string, Clock::time_point>& kept, Clock::time_point now) {
    std::erase_if(kept, [now](const auto& item) { return item.second <= now; });
    while (kept.size() > kKeptIdsLimit) {
        auto oldest = kept.begin();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        kept.erase(oldest);
    }
}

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
            const auto now = Clock::now();
            state.ended[request_id_] = now + kEarlyStopKept;
            prune(state.ended, now);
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
        const auto now = Clock::now();
        state.ended.erase(it->first);
        if (auto early = state.early_stops.find(it->first); early != state.early_stops.end()) {
            if (early->second > now) it->second.sender.set(true);
            state.early_stops.erase(early);
        }
    }
    return StreamCancellation{std::move(receiver),
                              StreamCancellationGuard(std::string(request_id), generation)};
}

void cancel_stream_request(std::string_view request_id) {
    auto& state = stream_cancellation_state();
    std::lock_guard lock(state.mutex);
    const std::string id(request_id);
    auto it = state.entries.find(id);
    if (it != state.entries.end()) {
        if (it->second.sender.has_receivers()) it->second.sender.set(true);
        return;
    }
    const auto now = Clock::now();
    prune(state.ended, now);
    if (state.ended.count(id) != 0) return;  // that turn is over
    state.early_stops[id] = now + kEarlyStopKept;
    prune(state.early_stops, now);
}

bool stream_cancellation_registered(std::string_view request_id) {
    auto& state = stream_cancellation_state();
    std::lock_guard lock(state.mutex);
    return state.entries.count(std::string(request_id)) > 0;
}

void emit_stream_cancelled(std::string_view request_id, std::string_view mode) {
    emit_stream_cancelled(page_sink(), request_id, mode);
}

void emit_stream_cancelled(TurnSink& sink, std::string_view request_id, std::string_view mode) {
    emit_stream_chunk(sink, request_id,
                      mode == "agent" ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]");
    emit_stream_done(sink, request_id);
}

}  // namespace engine
