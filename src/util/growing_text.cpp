// The growth of a long text in slices, each slice's whole pages of the old buffer given back once
// copied. The old buffer is freed right after; its pages read as zero by then, which nothing reads.
#include "util/growing_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace util {

namespace {

// Below this a text grows the usual way: the copy is short-lived and small.
constexpr std::size_t kLongText = 1 << 20;
constexpr std::size_t kSlice = 1 << 20;
// The first buffer of a long text, and the growth of one that outgrows it.
constexpr std::size_t kLongRoom = std::size_t{64} << 20;
constexpr std::size_t kGrowth = 8;

std::uintptr_t page_size() {
    static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Gives back the whole pages inside [from, to); gives the end of the last one (`from` when none).
const char* release_pages(const char* from, const char* to) {
    const std::uintptr_t page = page_size();
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
    if (hi <= lo) return from;
    ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
    return reinterpret_cast<const char*>(hi);
}

// Asks for the whole 2 MiB pages inside a new long buffer to be backed by huge pages: a text of
// tens of MB then faults in a few dozen times instead of thousands (each fault is costly, in a
// virtual machine most of all). Untouched room still takes no memory.
void prefer_huge_pages(const char* from, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = 2u << 20;
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(from) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(from) + size) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)from;
    (void)size;
#endif
}

}  // namespace

void reserve_growing(std::string& text, std::size_t extra) {
    const std::size_t needed = text.size() + extra;
    if (needed <= text.capacity()) return;
    if (text.size() < kLongText) {
        text.reserve(needed);  // the string's own growth (at least double)
        return;
    }
    std::string grown;
    grown.reserve(std::max({needed, kLongRoom, kGrowth * text.capacity()}));
    prefer_huge_pages(grown.data(), grown.capacity());
    const char* old = text.data();
    const char* kept_from = old;  // the old buffer before this is given back
    for (std::size_t at = 0; at < text.size(); at += kSlice) {
        const std::size_t length = std::min(kSlice, text.size() - at);
        grown.append(old + at, length);
        kept_from = release_pages(kept_from, old + at + length);
    }
    text.swap(grown);
}

void append_growing(std::string& text, std::string_view piece) {
    if (text.size() + piece.size() > text.capacity() && text.size() >= kLongText)
        reserve_growing(text, piece.size());
    text += piece;
}

}  // namespace util
