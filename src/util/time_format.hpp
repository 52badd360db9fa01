#pragma once
// Time stamps as text. All take the libc time zone (TZ) for local forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util::time_format {

// "2025-03-14T01:15:02.123456Z": UTC, exactly six fractional digits.
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point t);

// "2025-03-14T09:15:02.123+08:00": local time with its offset; the fraction is left out when zero,
// else written in 3, 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339_local(std::int64_t seconds, std::uint32_t nanos);

// "2025-03-14T01:15:02.123+00:00": UTC with a numeric zero offset; the fraction is left out when
// zero, else written in 3, 6 or 9 digits, the fewest that hold it exactly. Instants before year 1 all
// read "0000-01-01T00:00:00+00:00".
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanos);
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

// Reads an RFC 3339 time stamp ("T", "t" or a blank between date and time; "Z", "z" or a numeric
// offset; any number of fraction digits). Nothing when the text is not one or names no real day.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The same, as whole Unix seconds (the fraction dropped).
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// strftime of the local time of `seconds`.
std::string local_strftime(std::int64_t seconds, const char* format);

}  // namespace util::time_format
