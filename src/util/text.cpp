#include "util/text.hpp"

#include "util/json_string.hpp"
#include "util/valid_utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VEXALO_UTF8_AVX2 1
#endif

namespace util {

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

char32_t decode_utf8(std::string_view s, std::size_t& pos, bool* valid) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    auto invalid = [&]() {
        if (valid) *valid = false;
        ++pos;
        return static_cast<char32_t>(b0);
    };
    if (b0 < 0x80) {
        if (valid) *valid = true;
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return invalid();
    }
    if (pos + len > s.size()) return invalid();
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(pos + k);
        if ((b & 0xC0) != 0x80) return invalid();
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return invalid();
    if (valid) *valid = true;
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t p = begin;
        bool ok = false;
        char32_t c = decode_utf8(text, p, &ok);
        if (!ok || !is_unicode_white_space(c)) break;
        begin = p;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t p = start;
        bool ok = false;
        char32_t c = decode_utf8(text, p, &ok);
        if (!ok || p != end || !is_unicode_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string trim_copy(std::string_view text) {
    return std::string(trim(text));
}

bool is_blank(std::string_view text) {
    return trim(text).empty();
}

std::string first_code_points(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

std::size_t count_code_points(std::string_view text) {
    // In valid UTF-8 every byte but a continuation byte starts a code point, which counts a long
    // answer sixteen bytes at a time (then eight); invalid text counts each bad byte as one, decoded
    // in full.
    if (is_valid_utf8(text)) return count_code_points_of_valid_utf8(text);
    std::size_t n = 0;
    for (std::size_t p = 0; p < text.size();) {
        decode_utf8(text, p);
        ++n;
    }
    return n;
}

namespace {

// The rule byte by byte, skipping ASCII eight bytes at a time.
[[maybe_unused]] bool is_valid_utf8_bytewise(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char b0 = s[i];
        if (b0 < 0x80) {
            ++i;
            while (i + 8 <= n) {
                std::uint64_t w;
                std::memcpy(&w, s + i, 8);
                if (w & 0x8080808080808080ull) break;
                i += 8;
            }
            continue;
        }
        // Three bytes without a special second-byte range: most of CJK text.
        if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED) {
            if (n - i < 3 || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return false;
            i += 3;
            continue;
        }
        unsigned char lo = 0x80, hi = 0xBF;
        std::size_t len;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

#if defined(__SSE2__)
// The rule sixteen bytes at a time (SSE2 is part of every x86-64): each byte is checked against
// the three before it, so a sequence may straddle two blocks. A continuation byte must stand
// exactly where a lead byte one, two or three places back asks for one; C0, C1 and F5–FF never
// stand anywhere; and the byte after E0, ED, F0 or F4 must lie in that lead's narrower range
// (no overlong forms, no surrogates, nothing past U+10FFFF).
class Utf8Blocks {
  public:
    void check(__m128i x) {
        const __m128i p1 = _mm_or_si128(_mm_slli_si128(x, 1), _mm_srli_si128(prev_, 15));
        const __m128i p2 = _mm_or_si128(_mm_slli_si128(x, 2), _mm_srli_si128(prev_, 14));
        const __m128i p3 = _mm_or_si128(_mm_slli_si128(x, 3), _mm_srli_si128(prev_, 13));
        prev_ = x;
        const __m128i is_continuation = _mm_andnot_si128(at_least(x, 0xC0), at_least(x, 0x80));
        const __m128i wanted =
            _mm_or_si128(_mm_or_si128(at_least(p1, 0xC0), at_least(p2, 0xE0)), at_least(p3, 0xF0));
        __m128i bad = _mm_xor_si128(is_continuation, wanted);
        bad = _mm_or_si128(bad, _mm_andnot_si128(at_least(x, 0xC2), at_least(x, 0xC0)));
        bad = _mm_or_si128(bad, at_least(x, 0xF5));
        bad = _mm_or_si128(bad, _mm_andnot_si128(at_least(x, 0xA0), equal(p1, 0xE0)));
        bad = _mm_or_si128(bad, _mm_and_si128(at_least(x, 0xA0), equal(p1, 0xED)));
        bad = _mm_or_si128(bad, _mm_andnot_si128(at_least(x, 0x90), equal(p1, 0xF0)));
        bad = _mm_or_si128(bad, _mm_and_si128(at_least(x, 0x90), equal(p1, 0xF4)));
        bad_ = _mm_or_si128(bad_, bad);
    }
    // A block of ASCII after one that left no sequence open holds nothing to check.
    bool skippable(__m128i x) const { return _mm_movemask_epi8(_mm_or_si128(x, prev_)) == 0; }
    bool valid() const { return _mm_movemask_epi8(bad_) == 0; }

  private:
    // Per byte, all ones where the byte (unsigned) is at least `floor`, or equals `value`.
    static __m128i at_least(__m128i v, unsigned floor) {
        const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
        return _mm_cmpgt_epi8(flipped, _mm_set1_epi8(static_cast<char>(static_cast<int>(floor ^ 0x80u) - 1)));
    }
    static __m128i equal(__m128i v, unsigned value) {
        return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(value)));
    }
    __m128i prev_ = _mm_setzero_si128();
    __m128i bad_ = _mm_setzero_si128();
};
#endif

#if defined(VEXALO_UTF8_AVX2)
// The rule thirty-two bytes at a time on processors with AVX2, by table look-ups: each byte pair
// (a byte and the one before it) is classed by the high nibble of the first byte, its low nibble
// and the high nibble of the second, three tables whose bits name the ways a pair can be wrong
// (a lead without its continuation, a continuation without a lead, an overlong form, a surrogate,
// a code point past U+10FFFF); the third and fourth bytes of a sequence are the continuations
// two and three places after a lead of three or four bytes.
[[gnu::target("avx2")]] inline void check_utf8_block_avx2(__m256i x, __m256i& prev, __m256i& error) {
    constexpr char kTooShort = 1 << 0;                     // a lead, then no continuation
    constexpr char kTooLong = 1 << 1;                      // ASCII, then a continuation
    constexpr char kOverlong3 = 1 << 2;                    // E0 then 80-9F
    constexpr char kTooLarge = 1 << 3;                     // F4 then 90-BF, or F5-FF
    constexpr char kSurrogate = 1 << 4;                    // ED then A0-BF
    constexpr char kOverlong2 = 1 << 5;                    // C0 or C1
    constexpr char kTooLarge1000 = 1 << 6;                 // F5-FF then 80-8F
    constexpr char kOverlong4 = 1 << 6;                    // F0 then 80-8F
    constexpr char kTwoConts = static_cast<char>(1 << 7);  // two continuations in a row
    constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
    constexpr char kLead2 = kTooShort | kOverlong2;
    constexpr char kLead3 = kTooShort | kOverlong3 | kSurrogate;
    constexpr char kLead4 = kTooShort | kTooLarge | kTooLarge1000 | kOverlong4;
    const __m256i byte_1_high =
        _mm256_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                         kTwoConts, kTwoConts, kTwoConts, kTwoConts, kLead2, kTooShort, kLead3, kLead4,  //
                         kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                         kTwoConts, kTwoConts, kTwoConts, kTwoConts, kLead2, kTooShort, kLead3, kLead4);
    constexpr char kLow0 = kCarry | kOverlong3 | kOverlong2 | kOverlong4;
    constexpr char kLow1 = kCarry | kOverlong2;
    constexpr char kLow4 = kCarry | kTooLarge;
    constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
    constexpr char kLowD = kLarge | kSurrogate;
    const __m256i byte_1_low =
        _mm256_setr_epi8(kLow0, kLow1, kCarry, kCarry, kLow4, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                         kLarge, kLarge, kLowD, kLarge, kLarge,  //
                         kLow0, kLow1, kCarry, kCarry, kLow4, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                         kLarge, kLarge, kLowD, kLarge, kLarge);
    constexpr char kCont80 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
    constexpr char kCont90 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    constexpr char kContA0 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    const __m256i byte_2_high = _mm256_setr_epi8(
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont80,
        kCont90, kContA0, kContA0, kTooShort, kTooShort, kTooShort, kTooShort,  //
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont80,
        kCont90, kContA0, kContA0, kTooShort, kTooShort, kTooShort, kTooShort);
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    // The bytes one, two and three places before each byte's place, across the block edge.
    const __m256i carried = _mm256_permute2x128_si256(prev, x, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(x, carried, 15);
    const __m256i prev2 = _mm256_alignr_epi8(x, carried, 14);
    const __m256i prev3 = _mm256_alignr_epi8(x, carried, 13);
    const __m256i b1h =
        _mm256_shuffle_epi8(byte_1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    const __m256i b1l = _mm256_shuffle_epi8(byte_1_low, _mm256_and_si256(prev1, low_nibble));
    const __m256i b2h =
        _mm256_shuffle_epi8(byte_2_high, _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    // A continuation must stand two places after a lead of three or four bytes, and three after
    // one of four; two continuations in a row are wrong everywhere else.
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
    prev = x;
}

[[gnu::target("avx2")]] bool is_valid_utf8_avx2(const unsigned char* s, std::size_t n) {
    __m256i prev = _mm256_setzero_si256();
    __m256i error = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        // ASCII after ASCII holds nothing to check (no sequence is open).
        if (_mm256_movemask_epi8(_mm256_or_si256(x, prev)) == 0) continue;
        check_utf8_block_avx2(x, prev, error);
    }
    // The last bytes (fewer than 32) padded with zeros: a sequence still open at the end finds a
    // zero where it wants its next byte.
    alignas(32) unsigned char tail[32] = {};
    if (n > i) std::memcpy(tail, s + i, n - i);
    check_utf8_block_avx2(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), prev, error);
    return _mm256_testz_si256(error, error) != 0;
}

// The validator above, counting as it goes the bytes a JSON string literal of the text adds: one
// per quote, backslash and control character, four more per control character without a short
// escape. Gives the added count, or nothing when the text is not UTF-8.
[[gnu::target("avx2")]] std::optional<std::size_t> json_added_if_utf8_avx2(const unsigned char* s,
                                                                           std::size_t n) {
    __m256i prev = _mm256_setzero_si256();
    __m256i error = _mm256_setzero_si256();
    __m256i added = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x1F)), x);
        const __m256i escaped =
            _mm256_or_si256(control, _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                                                     _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
        __m256i here = _mm256_and_si256(escaped, _mm256_set1_epi8(1));
        if (_mm256_movemask_epi8(control) != 0) {
            const __m256i short_form =
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\b')),
                                                _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\t'))),
                                _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n')),
                                                                _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\f'))),
                                                _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\r'))));
            here = _mm256_or_si256(
                here, _mm256_and_si256(_mm256_andnot_si256(short_form, control), _mm256_set1_epi8(4)));
        }
        added = _mm256_add_epi64(added, _mm256_sad_epu8(here, _mm256_setzero_si256()));
        if (_mm256_movemask_epi8(_mm256_or_si256(x, prev)) == 0) continue;
        check_utf8_block_avx2(x, prev, error);
    }
    alignas(32) unsigned char tail[32] = {};
    if (n > i) std::memcpy(tail, s + i, n - i);
    check_utf8_block_avx2(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), prev, error);
    if (_mm256_testz_si256(error, error) == 0) return std::nullopt;
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), added);
    // The last bytes are counted apart: the zeros that pad them are no text.
    const std::string_view rest(reinterpret_cast<const char*>(s + i), n - i);
    return static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]) + json_string_size(rest) -
           rest.size() - 2;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view text) {
    // The same rule as decode_utf8 (no overlong forms, no surrogates, nothing past U+10FFFF).
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
#if defined(VEXALO_UTF8_AVX2)
    if (has_avx2()) return is_valid_utf8_avx2(s, n);
#endif
#if defined(__SSE2__)
    Utf8Blocks blocks;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if (!blocks.skippable(x)) blocks.check(x);
    }
    // The last bytes (fewer than sixteen) padded with zeros: a sequence still open at the end
    // finds a zero where it wants its next byte.
    alignas(16) unsigned char tail[16] = {};
    if (n > i) std::memcpy(tail, s + i, n - i);
    blocks.check(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    return blocks.valid();
#else
    return is_valid_utf8_bytewise(s, n);
#endif
}

#if defined(VEXALO_UTF8_AVX2)
namespace {

// Utf8Copy's reading with the block check: whole blocks of thirty-two bytes are checked as they
// are copied, and the bytes after the last one wait in `held` until a piece fills their block.
[[gnu::target("avx2")]] void copy_checked_avx2(char* to, const unsigned char* s, std::size_t n,
                                               unsigned char* prev_bytes, unsigned char* error_bytes,
                                               unsigned char* held, std::size_t& held_size) {
    __m256i prev = _mm256_load_si256(reinterpret_cast<const __m256i*>(prev_bytes));
    __m256i error = _mm256_load_si256(reinterpret_cast<const __m256i*>(error_bytes));
    std::size_t i = 0;
    if (held_size > 0) {
        i = std::min(n, 32 - held_size);
        std::memcpy(held + held_size, s, i);
        std::memcpy(to, s, i);
        held_size += i;
        if (held_size < 32) return;
        check_utf8_block_avx2(_mm256_load_si256(reinterpret_cast<const __m256i*>(held)), prev, error);
        held_size = 0;
    }
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), x);
        // ASCII after ASCII holds nothing to check (no sequence is open).
        if (_mm256_movemask_epi8(_mm256_or_si256(x, prev)) == 0) continue;
        check_utf8_block_avx2(x, prev, error);
    }
    std::memcpy(to + i, s + i, n - i);
    std::memcpy(held, s + i, n - i);
    held_size = n - i;
    _mm256_store_si256(reinterpret_cast<__m256i*>(prev_bytes), prev);
    _mm256_store_si256(reinterpret_cast<__m256i*>(error_bytes), error);
}

// The held bytes padded with zeros, as is_valid_utf8_avx2 ends: a sequence still open finds a zero.
[[gnu::target("avx2")]] bool copied_valid_avx2(const unsigned char* prev_bytes,
                                               const unsigned char* error_bytes, const unsigned char* held,
                                               std::size_t held_size) {
    __m256i prev = _mm256_load_si256(reinterpret_cast<const __m256i*>(prev_bytes));
    __m256i error = _mm256_load_si256(reinterpret_cast<const __m256i*>(error_bytes));
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, held, held_size);
    check_utf8_block_avx2(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), prev, error);
    return _mm256_testz_si256(error, error) != 0;
}

}  // namespace
#endif

void Utf8Copy::copy(char* to, std::string_view piece) {
    const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
#if defined(VEXALO_UTF8_AVX2)
    if (has_avx2()) {
        copy_checked_avx2(to, s, piece.size(), prev_, error_, held_, held_size_);
        return;
    }
#endif
    std::memcpy(to, piece.data(), piece.size());
    // The unfinished character of the last piece and this one read together, up to this one's own
    // unfinished character (a lead byte within its last three bytes that wants more than follow).
    std::string text = open_ + std::string(piece);
    std::size_t cut = text.size();
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto b = static_cast<unsigned char>(text[text.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        const std::size_t wants = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (wants > back) cut = text.size() - back;
        break;
    }
    if (!is_valid_utf8(std::string_view(text).substr(0, cut))) bad_ = true;
    open_ = text.substr(cut);
}

bool Utf8Copy::valid() const {
#if defined(VEXALO_UTF8_AVX2)
    if (has_avx2()) return copied_valid_avx2(prev_, error_, held_, held_size_);
#endif
    return !bad_ && open_.empty();
}

std::optional<std::size_t> json_string_size_if_utf8(std::string_view text) {
#if defined(VEXALO_UTF8_AVX2)
    if (has_avx2()) {
        auto added =
            json_added_if_utf8_avx2(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        if (!added) return std::nullopt;
        return text.size() + 2 + *added;
    }
#endif
    if (!is_valid_utf8(text)) return std::nullopt;
    return json_string_size(text);
}

std::optional<CheckedText> check_json_text(std::string_view text) {
    const std::optional<std::size_t> quoted = json_string_size_if_utf8(text);
    if (!quoted) return std::nullopt;
    return CheckedText{text.size(), *quoted};
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

bool is_cased_letter(char32_t c, locale_t loc) {
    if (loc == static_cast<locale_t>(0)) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    wint_t w = static_cast<wint_t>(c);
    return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    locale_t loc = utf8_locale();
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    bool prev_cased = false;
    while (p < text.size()) {
        std::size_t start = p;
        bool ok = false;
        char32_t c = decode_utf8(text, p, &ok);
        if (!ok) {
            out.append(text.substr(start, p - start));
            prev_cased = false;
            continue;
        }
        char32_t lower = c;
        if (c == 0x130) {
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
            prev_cased = true;
            continue;
        }
        if (c == 0x3A3) {
            // Final sigma: after a cased letter and not followed by one.
            bool next_cased = false;
            if (p < text.size()) {
                std::size_t q = p;
                bool nok = false;
                char32_t n = decode_utf8(text, q, &nok);
                next_cased = nok && is_cased_letter(n, loc);
            }
            lower = prev_cased && !next_cased ? char32_t{0x3C2} : char32_t{0x3C3};
        } else if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') lower = c - 'A' + 'a';
        } else if (loc != static_cast<locale_t>(0)) {
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
        }
        prev_cased = is_cased_letter(c, loc);
        append_utf8(out, lower);
    }
    return out;
}

std::string utf8_lossy(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        bool valid = true;
        decode_utf8(text, i, &valid);
        if (valid) {
            out.append(text.substr(start, i - start));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

}  // namespace util
