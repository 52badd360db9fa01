#pragma once
// Named points of the window's start (back end ready, window shown, each asset served, …) for the
// start-up benchmark. The program itself installs no sink, so a mark costs one atomic load; the
// benchmark helper installs one that prints the time since exec of each mark.
#include <atomic>

namespace shell {

// Called with the mark's name and, for marks about one asset, its request path (else nullptr).
// May be called from any thread.
using MarkSink = void (*)(const char* name, const char* detail);

inline std::atomic<MarkSink> mark_sink{nullptr};

inline void set_mark_sink(MarkSink sink) {
    mark_sink.store(sink, std::memory_order_release);
}

inline void mark(const char* name, const char* detail = nullptr) {
    if (MarkSink sink = mark_sink.load(std::memory_order_acquire)) sink(name, detail);
}

}  // namespace shell
