#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// What an error text shows of a value it refuses: at most `max_chars` code points, and when cut,
// "…" and the full length in characters, so a huge value never floods a message or the log.
std::string excerpt(std::string_view value, std::size_t max_chars = 200);

}  // namespace util
