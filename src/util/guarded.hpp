#pragma once
// A value together with the mutex that guards it, so that the value can only be reached under its
// lock: `cache.with([&](Entries& entries) { … })` for one piece of work, or
// `auto entries = cache.lock();` and `entries->…` while the handle lives.
#include <mutex>
#include <utility>

namespace util {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `fn` on the value under the lock and gives back what it returns.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

    // The value, locked for as long as the handle lives.
    template <class V>
    class Locked {
      public:
        V& operator*() const { return *value_; }
        V* operator->() const { return value_; }

      private:
        friend class Guarded;
        Locked(std::mutex& mutex, V& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        V* value_;
    };
    Locked<T> lock() { return Locked<T>(mutex_, value_); }
    Locked<const T> lock() const { return Locked<const T>(mutex_, value_); }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace util
