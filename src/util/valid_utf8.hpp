#pragma once
// Facts about a text already found to be valid UTF-8, read without checking it again: for a long
// answer checked once and then stored, counted and answered.
#include <cstddef>
#include <string_view>

namespace util {

// What util::count_code_points gives for `text`, which must be valid UTF-8 (util::is_valid_utf8):
// every byte but a continuation byte starts a code point.
std::size_t count_code_points_of_valid_utf8(std::string_view text);

}  // namespace util
