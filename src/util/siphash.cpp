/*
 * Computes a keyed 64-bit hash by mixing the input into four state words, 8 bytes at a time, with
 * the caller choosing the round counts. A last block carries the leftover bytes and the length,
 * then the finishing rounds run and the words are folded together. The order of the steps and the
 * constants determine the result, so neither can change.
 */
#include "util/siphash.hpp"

namespace util {

namespace {

// b must be 1 to 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Built byte by byte, so the result does not depend on the host's byte order; n is at most 8, and
// 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

}  // namespace

std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t len = data.size();
    const std::size_t full = len - len % 8;
    auto compress = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < c_rounds; ++i) s.round();
        s.v0 ^= m;
    };
    for (std::size_t off = 0; off < full; off += 8) compress(load_le(bytes + off, 8));
    // At most 7 bytes remain, so the top byte is free for the length: 11 bytes of input give 0x0b
    // there and 3 bytes at the bottom.
    compress((static_cast<std::uint64_t>(len & 0xff) << 56) | load_le(bytes + full, len - full));
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace util
