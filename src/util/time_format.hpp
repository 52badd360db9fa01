#pragma once
// Time stamps as text. All take the libc time zone (TZ) for local forms.
#include <chrono>
#include <cstdint>
#include <string>

namespace util::time_format {

// "2025-03-14T01:15:02.123456Z": UTC, exactly six fractional digits.
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point t);

// "2025-03-14T09:15:02.123+08:00": local time with its offset; the fraction is left out when zero,
// else written in 3, 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339_local(std::int64_t seconds, std::uint32_t nanos);

// strftime of the local time of `seconds`.
std::string local_strftime(std::int64_t seconds, const char* format);

}  // namespace util::time_format
