// The escape table is built once: a byte either stands for itself or has a fixed escape.
#include "util/json_string.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util {

namespace {

// 0: the byte as it is; else the length of its escape.
constexpr std::array<std::uint8_t, 256> kEscapeLength = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 6;  // \u00xx
    t['\b'] = t['\f'] = t['\n'] = t['\r'] = t['\t'] = 2;
    t['"'] = t['\\'] = 2;
    return t;
}();

// The escape of `c` (a byte with a non-zero length in the table) into `to`; gives its length.
[[gnu::always_inline]] inline std::size_t escape_of(unsigned char c, char* to) {
    static constexpr char kHex[] = "0123456789abcdef";
    to[0] = '\\';
    switch (c) {
        case '"':
            to[1] = '"';
            return 2;
        case '\\':
            to[1] = '\\';
            return 2;
        case '\b':
            to[1] = 'b';
            return 2;
        case '\f':
            to[1] = 'f';
            return 2;
        case '\n':
            to[1] = 'n';
            return 2;
        case '\r':
            to[1] = 'r';
            return 2;
        case '\t':
            to[1] = 't';
            return 2;
        default:
            to[1] = 'u';
            to[2] = '0';
            to[3] = '0';
            to[4] = kHex[c >> 4];
            to[5] = kHex[c & 0xF];
            return 6;
    }
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each of the eight bytes in `w` that needs an escape: a control character, a
// quote or a backslash. Zero exactly when none does; when not zero, its lowest bit is the first
// such byte's (higher bits can be set wrongly by a borrow).
std::uint64_t escape_mask(std::uint64_t w) {
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t quote = (q - kOnes) & ~q & kHighs;
    const std::uint64_t backslash = (b - kOnes) & ~b & kHighs;
    return control | quote | backslash;
}

bool word_needs_escape(std::uint64_t w) {
    return escape_mask(w) != 0;
}

#if defined(__SSE2__)
// Per byte of the block, all ones where the byte needs an escape.
inline __m128i escaped_bytes(__m128i x) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    return _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
}

// Per byte of the block, all ones where the byte is escaped as "\u00xx" (six bytes): a control
// character without a short form.
inline __m128i long_escaped_bytes(__m128i x) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    const __m128i short_form = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))),
        _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\f'))),
            _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
    return _mm_andnot_si128(short_form, control);
}
#endif

// The end of the run of bytes from `from` on that stand for themselves: sixteen bytes at a time
// with SSE2 (part of every x86-64), then eight, then one.
std::size_t plain_run_end(const unsigned char* s, std::size_t from, std::size_t n) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x);
        const __m128i escaped =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
        if (const int bits = _mm_movemask_epi8(escaped))
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(bits)));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (const std::uint64_t mask = escape_mask(w)) {
            // The first byte in memory is the word's lowest on a little-endian machine.
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
            break;
        }
    }
    while (i < n && kEscapeLength[s[i]] == 0) ++i;
    return i;
}

// The start of the run of bytes that stand for themselves ending at `to`.
std::size_t plain_run_start(const unsigned char* s, std::size_t to) {
    std::size_t i = to;
    for (; i >= 8; i -= 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i - 8, 8);
        if (word_needs_escape(w)) break;
    }
    while (i > 0 && kEscapeLength[s[i - 1]] == 0) --i;
    return i;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

std::size_t json_plain_run_end(const char* text, std::size_t from, std::size_t end) {
    return plain_run_end(reinterpret_cast<const unsigned char*>(text), from, end);
}

namespace {

// Writes the inside of the JSON string of `s` (`n` bytes) at `d`, which has room for it and
// sixteen bytes more: plain blocks are stored whole. Gives the bytes written.
std::size_t write_json_inside_at(char* d, const unsigned char* s, std::size_t n) {
    std::size_t w = 0, r = 0;
#if defined(__SSE2__)
    while (r + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w), x);
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(escaped_bytes(x)));
        if (bits == 0) {
            r += 16;
            w += 16;
            continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(bits));
        r += plain;
        w += plain;
        w += escape_of(s[r++], d + w);
    }
#endif
    for (;;) {
        const std::size_t end = plain_run_end(s, r, n);
        std::memcpy(d + w, s + r, end - r);
        w += end - r;
        r = end;
        if (r == n) break;
        w += escape_of(s[r++], d + w);
    }
    return w;
}

// The quoted JSON string of `s` at `d`, which has room for its json_string_size and sixteen bytes
// more.
void write_json_string_at(char* d, const unsigned char* s, std::size_t n) {
    d[0] = '"';
    d[1 + write_json_inside_at(d + 1, s, n)] = '"';
}

}  // namespace

std::size_t write_json_string_inside(char* to, std::string_view text) {
    return write_json_inside_at(to, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void append_json_string_inside(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    const std::size_t inside = json_string_size(text) - 2;
    out.resize(at + inside + 16);
    write_json_inside_at(out.data() + at, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    out.resize(at + inside);
}

void append_json_string(std::string& out, std::string_view text) {
    append_json_string(out, text, json_string_size(text));
}

void append_json_string(std::string& out, std::string_view text, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + size + 16);
    write_json_string_at(out.data() + at, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    out.resize(at + size);
}

void wrap_json_string_in_place(std::string& text, std::string_view head, std::string_view tail) {
    wrap_json_string_in_place(text, head, tail, json_string_size(text));
}

void wrap_json_string_in_place(std::string& text, std::string_view head, std::string_view tail,
                               std::size_t quoted) {
    const std::size_t n = text.size();
    text.resize(head.size() + quoted + tail.size());
    char* d = text.data();
    const auto* s = reinterpret_cast<const unsigned char*>(d);
    std::memcpy(d + head.size() + quoted, tail.data(), tail.size());
    // From the end backwards: every byte's place in the written string is at or after its own,
    // so what is written never covers a byte still to be read.
    std::size_t w = head.size() + quoted - 1;
    d[w] = '"';
    for (std::size_t r = n; r > 0;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time while the written end is sixteen or more bytes past the read end:
        // a whole block then never lands on a byte still to be read.
        if (r >= 16 && w - r >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + r - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w - 16), x);
            const auto bits = static_cast<unsigned>(_mm_movemask_epi8(escaped_bytes(x)));
            if (bits == 0) {
                r -= 16;
                w -= 16;
                continue;
            }
            // The block's last byte that needs an escape, and the plain bytes after it.
            const std::size_t plain = static_cast<std::size_t>(std::countl_zero(bits)) - 16;
            r -= plain;
            w -= plain;
        } else
#endif
        {
            const std::size_t start = plain_run_start(s, r);
            w -= r - start;
            std::memmove(d + w, d + start, r - start);
            if (start == 0) break;
            r = start;
        }
        --r;
        const unsigned char c = s[r];
        w -= kEscapeLength[c];
        escape_of(c, d + w);
    }
    d[--w] = '"';
    std::memcpy(d, head.data(), head.size());
}

void unwrap_json_string_in_place(std::string& text, std::size_t head_size, std::size_t tail_size) {
    char* d = text.data();
    const std::size_t end = text.size() - tail_size - 1;  // the closing quote
    std::size_t r = head_size + 1, w = 0;
    while (r < end) {
        std::size_t stop;
        bool found;
#if defined(__SSE2__)
        // Sixteen bytes at a time while the read place is sixteen or more bytes ahead of the written
        // one: a whole block then never lands on a byte still to be read.
        if (end - r >= 16 && r - w >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + r));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w), x);
            const auto bits =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
            if (bits == 0) {
                r += 16;
                w += 16;
                continue;
            }
            const auto plain = static_cast<std::size_t>(std::countr_zero(bits));
            w += plain;
            stop = r + plain;
            found = true;
        } else
#endif
        {
            const void* hit = std::memchr(d + r, '\\', end - r);
            stop = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - d) : end;
            std::memmove(d + w, d + r, stop - r);
            w += stop - r;
            found = hit != nullptr;
        }
        if (!found) break;
        const char e = d[stop + 1];
        r = stop + 2;
        switch (e) {
            case 'b':
                d[w++] = '\b';
                break;
            case 'f':
                d[w++] = '\f';
                break;
            case 'n':
                d[w++] = '\n';
                break;
            case 'r':
                d[w++] = '\r';
                break;
            case 't':
                d[w++] = '\t';
                break;
            case 'u':
                d[w++] = static_cast<char>(hex_digit(d[r + 2]) * 16 + hex_digit(d[r + 3]));
                r += 4;
                break;
            default:  // a quote or a backslash
                d[w++] = e;
        }
    }
    text.resize(w);
}

std::size_t json_string_size(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t size = n + 2, i = 0;
#if defined(__SSE2__)
    // Each escaped byte adds one byte, and a control character without a short form four more:
    // the added lengths of a block's bytes are summed with a sum of absolute differences.
    __m128i added = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i escaped = escaped_bytes(x);
        __m128i added_here = _mm_and_si128(escaped, _mm_set1_epi8(1));
        // Control characters are rare but for line breaks: their long forms are looked for only in
        // a block that holds one.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
        if (_mm_movemask_epi8(control) != 0)
            added_here = _mm_or_si128(added_here, _mm_and_si128(long_escaped_bytes(x), _mm_set1_epi8(4)));
        added = _mm_add_epi64(added, _mm_sad_epu8(added_here, _mm_setzero_si128()));
    }
    size += static_cast<std::size_t>(_mm_cvtsi128_si64(added)) +
            static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(added, added)));
#endif
    for (; i < n; ++i)
        if (kEscapeLength[s[i]] != 0) size += kEscapeLength[s[i]] - 1u;
    return size;
}

}  // namespace util
