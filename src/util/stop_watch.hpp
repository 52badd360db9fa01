#pragma once
// A stop signal shared by one worker and whoever may stop it: one boolean (true means stop), any
// number of senders, one receiver. The receiver reads the value, blocks until it changes, or
// registers a wake-up so that a wait on something else (a socket, a timer, a turn) ends at once.
// When every sender is gone the receiver reports it; a worker treats that as a stop, so a lost
// sender can never leave it spinning or running for ever. All members are thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace util {

namespace detail {
struct StopWatchState;
}

class StopReceiver;

class StopSender {
  public:
    StopSender(const StopSender& other);
    StopSender& operator=(const StopSender& other);
    StopSender(StopSender&& other) noexcept;
    StopSender& operator=(StopSender&& other) noexcept;
    ~StopSender();  // the last sender's end wakes the receiver

    // Sets the value and wakes the receiver.
    void send(bool value);
    // Whether the receiver still exists.
    bool has_receiver() const;

  private:
    friend std::pair<StopSender, StopReceiver> make_stop_watch();
    explicit StopSender(std::shared_ptr<detail::StopWatchState> state);
    void release();
    std::shared_ptr<detail::StopWatchState> state_;
};

// Ends a wake-up registration. After its destruction the callback is not running and never runs.
class StopSubscription {
  public:
    StopSubscription() = default;
    StopSubscription(StopSubscription&& other) noexcept;
    StopSubscription& operator=(StopSubscription&& other) noexcept;
    StopSubscription(const StopSubscription&) = delete;
    StopSubscription& operator=(const StopSubscription&) = delete;
    ~StopSubscription();

  private:
    friend class StopReceiver;
    StopSubscription(std::shared_ptr<detail::StopWatchState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<detail::StopWatchState> state_;
    std::uint64_t id_ = 0;
};

class StopReceiver {
  public:
    StopReceiver();  // without senders: reports them gone at once
    StopReceiver(StopReceiver&& other) noexcept = default;
    StopReceiver& operator=(StopReceiver&& other) noexcept = default;
    StopReceiver(const StopReceiver&) = delete;
    StopReceiver& operator=(const StopReceiver&) = delete;
    ~StopReceiver();

    bool value() const;
    bool senders_gone() const;
    // True when the value is true or no sender is left.
    bool should_stop() const { return value() || senders_gone(); }

    // Blocks until the value changes after this call began, the last sender goes, or the
    // deadline passes (none: no limit). Returns should_stop() at that moment.
    bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) const;
    bool wait_for(std::chrono::steady_clock::duration timeout) const {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }

    // Calls `wake` on the sender's thread after every change of the value and when the last sender
    // goes, until the subscription ends. `wake` must be quick and must not touch this watch.
    [[nodiscard]] StopSubscription on_change(std::function<void()> wake) const;

  private:
    friend std::pair<StopSender, StopReceiver> make_stop_watch();
    explicit StopReceiver(std::shared_ptr<detail::StopWatchState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StopWatchState> state_;
};

// A new watch holding false, with one sender.
std::pair<StopSender, StopReceiver> make_stop_watch();

}  // namespace util
