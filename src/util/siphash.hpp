#pragma once
// SipHash with 64-bit output. Stored pet session ids depend on the 1-3 variant with both keys zero,
// so this must stay bit-exact with the reference algorithm.
#include <cstdint>
#include <string_view>

namespace util {

// SipHash-c-d of `data` under the key (k0, k1).
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
    return siphash(data, k0, k1, 1, 3);
}

}  // namespace util
