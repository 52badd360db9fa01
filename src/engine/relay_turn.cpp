#include "engine/relay_turn.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine.hpp"
#include "engine/stream_cancellation.hpp"
#include "util/uuid.hpp"

namespace engine {

namespace {

// A sender off the owner's list is answered in chat mode, within a short time and a short length:
// the worker serves one message at a time, and a stranger's answer that streams on would hold the
// owner's next message behind it.
constexpr std::chrono::seconds kUnlistedTurnTime{60};
constexpr std::size_t kUnlistedReplyBytes = 16 * 1024;  // of streamed pieces, as the page gets them

// Stops the turn `request_id` when the time is up or the streamed answer grows past its length.
class UnlistedTurnLimits final : public TurnSink {
  public:
    UnlistedTurnLimits(TurnSink& next, std::string request_id)
        : next_(next), request_id_(std::move(request_id)), watch_([this] { wait_out_the_time(); }) {}
    ~UnlistedTurnLimits() override {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watch_.join();
    }
    void event(std::string_view name, const app::OrderedJson& payload) override { next_.event(name, payload); }
    void event_text(std::string_view name, std::string payload_json) override {
        if (name == "chat-stream-chunk") {
            streamed_ += payload_json.size();
            if (streamed_ > kUnlistedReplyBytes && !stopped_) {
                stopped_ = true;
                cancel_stream_request(request_id_);
            }
        }
        next_.event_text(name, std::move(payload_json));
    }

  private:
    void wait_out_the_time() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kUnlistedTurnTime, [this] { return done_; })) cancel_stream_request(request_id_);
    }

    TurnSink& next_;
    std::string request_id_;
    std::size_t streamed_ = 0;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watch_;  // last: it starts once the members it reads are set
};

}  // namespace

TurnOutcome run_relay_turn(const app::AppHandle& app, ChatAssistantRequest chat) {
    if (!from_unlisted_sender(chat.source))
        return run_turn(TurnRequest{.chat = std::move(chat), .app = app}, page_sink());
    chat.mode = "chat";
    if (!chat.request_id || chat.request_id->empty()) chat.request_id = "relay-" + util::uuid_v4();
    UnlistedTurnLimits limits(page_sink(), *chat.request_id);
    return run_turn(TurnRequest{.chat = std::move(chat), .app = app}, limits);
}

}  // namespace engine
