#pragma once
// Cutting a text to a number of characters, for the bounded fields of stored records and prompts.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Trimmed of white space, then cut to its first `max` characters (Unicode scalar values).
std::string trim_to_max_chars(std::string_view text, std::size_t max);

}  // namespace util
