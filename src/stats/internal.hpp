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

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace stats::internal {

// How long a statement waits for another process's write lock: the connection's usual limit, and
// the short one of start-up's cleaning, which can wait for a later start instead.
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kCleaningBusyTimeoutMs = 200;

// Trimmed and cut; empty results become absent.
std::optional<std::string> clean_opt(const std::optional<std::string>& value, std::size_t limit);

// round(x × 10⁹) ÷ 10⁹, halves away from zero.
inline double round9(double x) {
    return std::round(x * 1000000000.0) / 1000000000.0;
}

// The per-day usage rollup (rollup.cpp): created with its triggers and filled from usage_events
// when any part of it is missing; rebuilt from the events on demand.
util::Status ensure_usage_rollup(util::sqlite::Connection& conn);
util::Status rebuild_usage_rollup(util::sqlite::Connection& conn);

}  // namespace stats::internal
