// The cancellation watch: one boolean behind a mutex, and the wake-ups of the calls waiting on it.
#include <map>
#include <mutex>

#include "llm/llm.hpp"

namespace llm {

class CancelWatch {
  public:
    explicit CancelWatch(bool initial, bool has_writer) : value_(initial), writer_alive_(has_writer) {}

    bool get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    bool writer_closed() const {
        std::lock_guard lock(mutex_);
        return !writer_alive_;
    }
    void set(bool value) {
        std::lock_guard lock(mutex_);
        value_ = value;
        for (auto& [id, wake] : wakers_) wake();
    }
    void close_writer() {
        std::lock_guard lock(mutex_);
        writer_alive_ = false;
        for (auto& [id, wake] : wakers_) wake();
    }
    std::uint64_t add(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wakers_.emplace(++next_id_, std::move(wake));
        return next_id_;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        wakers_.erase(id);
    }

  private:
    // Guards value_, writer_alive_, next_id_ and wakers_.
    mutable std::mutex mutex_;
    bool value_;
    bool writer_alive_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakers_;
};

// Removing the registration under the watch's mutex guarantees that no wake-up runs after the
// subscriber has gone (its curl handle may be freed right after).
class CancelReceiver::Subscription {
  public:
    Subscription(std::shared_ptr<CancelWatch> watch, std::uint64_t id) : watch_(std::move(watch)), id_(id) {}
    ~Subscription() { watch_->remove(id_); }

  private:
    std::shared_ptr<CancelWatch> watch_;
    std::uint64_t id_;
};

CancelReceiver::CancelReceiver() : watch_(std::make_shared<CancelWatch>(false, false)) {}

bool CancelReceiver::get() const {
    return watch_->get();
}
bool CancelReceiver::writer_closed() const {
    return watch_->writer_closed();
}

std::shared_ptr<CancelReceiver::Subscription> CancelReceiver::on_change(std::function<void()> wake) const {
    std::uint64_t id = watch_->add(std::move(wake));
    return std::make_shared<Subscription>(watch_, id);
}

CancelSender::CancelSender(bool initial) : watch_(std::make_shared<CancelWatch>(initial, true)) {}

CancelSender::~CancelSender() {
    if (watch_) watch_->close_writer();
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        if (watch_) watch_->close_writer();
        watch_ = std::move(other.watch_);
    }
    return *this;
}

void CancelSender::set(bool value) {
    watch_->set(value);
}
bool CancelSender::get() const {
    return watch_->get();
}
CancelReceiver CancelSender::subscribe() const {
    return CancelReceiver(watch_);
}
bool CancelSender::has_receivers() const {
    return watch_.use_count() > 1;
}

bool is_stream_cancelled(const CancelReceiver& watch) {
    return watch.get();
}
util::Error stream_cancelled_error() {
    // Callers tell a stop by the kind; the text only shows in logs.
    return util::cancelled("__VEXALO_STREAM_CANCELLED__");
}

}  // namespace llm
