#pragma once
// Strict standard Base64 (RFC 4648 alphabet, "=" padding). Decoding accepts only canonical input:
// a length that is a multiple of four, padding only at the end, and zero bits after the last
// encoded byte — so every byte string has exactly one accepted encoding.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

std::string base64_encode(std::string_view bytes);
util::Result<std::string> base64_decode(std::string_view text);

}  // namespace util
