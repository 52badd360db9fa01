// Sixteen bytes at a time with SSE2 (part of every x86-64), then eight, then one.
#include "util/valid_utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util {

std::size_t count_code_points_of_valid_utf8(std::string_view text) {
    std::size_t continuation = 0, i = 0;
    const char* data = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    // A continuation byte is 0b10xxxxxx: as a signed byte, below -64 (0xC0). Each lane counts its
    // own (a match is -1, subtracted), summed before a lane could pass 255.
    const __m128i below = _mm_set1_epi8(static_cast<char>(0xC0));
    while (i + 16 <= n) {
        __m128i lanes = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(x, below));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        continuation += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        continuation += static_cast<std::size_t>(
            (((w & ~(w << 1)) >> 7) & 0x0101010101010101ull) * 0x0101010101010101ull >> 56);
    }
    for (; i < n; ++i) continuation += (static_cast<unsigned char>(data[i]) & 0xC0) == 0x80;
    return n - continuation;
}

}  // namespace util
