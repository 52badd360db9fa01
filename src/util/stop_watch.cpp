// The shared state of a stop watch: the value with a change counter, the number of live senders,
// whether the receiver lives, and the registered wake-ups. Wake-ups run under their own lock so
// that ending a subscription waits for a wake-up in progress.
#include "util/stop_watch.hpp"
#include "util/guarded.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace util {

namespace detail {
// Holds one boolean with a version counter, a sender count and registered callbacks, shared by the
// sender, receiver and subscription handles through a shared_ptr. A send, or the end of the last
// sender, changes the state under the mutex and then calls notify, which wakes blocked waits first
// and runs the callbacks after. A handle with a null state, as a move leaves behind, does nothing
// in its destructor.
struct StopWatchState {
    // Guards value, version, senders and receiver_alive; changed waits on it.
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;

    struct Wakes {
        std::map<std::uint64_t, std::function<void()>> by_id;
        // Ids only count up, so ending an old subscription cannot erase a newer one.
        std::uint64_t next_id = 1;
    };
    Guarded<Wakes> wakes;

    // Callers let go of the mutex first, so a woken wait can take it at once and callbacks run
    // without it.
    void notify() {
        changed.notify_all();
        auto held = wakes.lock();
        for (auto& [id, wake] : held->by_id) wake();
    }
};
}  // namespace detail

std::pair<StopSender, StopReceiver> make_stop_watch() {
    auto state = std::make_shared<detail::StopWatchState>();
    // The private StopSender constructor does not count itself, so the first sender is counted
    // here; no other thread can see the state yet.
    state->senders = 1;
    return {StopSender(state), StopReceiver(state)};
}

StopSender::StopSender(std::shared_ptr<detail::StopWatchState> state) : state_(std::move(state)) {}

StopSender::StopSender(const StopSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

StopSender& StopSender::operator=(const StopSender& other) {
    if (this == &other) return *this;
    // The copy adds its own count and the move below hands it over without a second one: with two
    // senders on the same watch the count goes 2, 3, 2.
    StopSender copy(other);
    release();
    state_ = std::move(copy.state_);
    return *this;
}

StopSender::StopSender(StopSender&& other) noexcept : state_(std::move(other.state_)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this == &other) return *this;
    release();
    state_ = std::move(other.state_);
    return *this;
}

StopSender::~StopSender() {
    release();
}

void StopSender::release() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        // Decided under the lock, so just one release sees the count reach zero.
        last = --state_->senders == 0;
    }
    if (last) state_->notify();
    state_.reset();
}

void StopSender::send(bool value) {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->value = value;
        // Counts sends, not differences: sending false over false still ends a wait.
        ++state_->version;
    }
    state_->notify();
}

bool StopSender::has_receiver() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
}

StopSubscription::StopSubscription(StopSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

StopSubscription& StopSubscription::operator=(StopSubscription&& other) noexcept {
    if (this == &other) return *this;
    // Takes over the old registration and ends it on return, once the new one is in place.
    StopSubscription gone(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    return *this;
}

StopSubscription::~StopSubscription() {
    if (!state_) return;
    state_->wakes.lock()->by_id.erase(id_);
}

StopReceiver::StopReceiver() = default;

StopReceiver::~StopReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
}

bool StopReceiver::value() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

bool StopReceiver::senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
}

bool StopReceiver::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    const auto start = state_->version;
    // Comparing versions catches a true followed at once by false, say version 5 to 7; the wait
    // ends and returns false.
    auto done = [&] { return state_->version != start || state_->senders == 0; };
    if (deadline)
        state_->changed.wait_until(lock, *deadline, done);
    else
        state_->changed.wait(lock, done);
    return state_->value || state_->senders == 0;
}

StopSubscription StopReceiver::on_change(std::function<void()> wake) const {
    if (!state_) return {};
    auto held = state_->wakes.lock();
    // The map is ordered by id, so callbacks run in the order of registration.
    const auto id = held->next_id++;
    held->by_id.emplace(id, std::move(wake));
    return StopSubscription(state_, id);
}

}  // namespace util
