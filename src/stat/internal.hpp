#pragma once
// Helpers shared by the statistics sources: the time-stamp form the database compares as text,
// character-limited trimming and the 9-decimal rounding of prices and costs.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stats::internal {

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9 fractional digits, the fewest
// that hold the value. Text order of two such stamps is their time order.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_parts(std::int64_t seconds, std::uint32_t nanos);
inline std::string now_rfc3339() {
    return rfc3339_utc(std::chrono::system_clock::now());
}

// Parses an RFC 3339 time (any offset, optional fraction); absent when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The first `limit` code points of `text`.
std::string truncate_chars(std::string_view text, std::size_t limit);
// Trimmed and cut; empty results become absent.
std::optional<std::string> clean_opt(const std::optional<std::string>& value, std::size_t limit);

// round(x × 10⁹) ÷ 10⁹, halves away from zero.
inline double round9(double x) {
    return std::round(x * 1000000000.0) / 1000000000.0;
}

}  // namespace stats::internal
