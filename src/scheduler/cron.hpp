#pragma once
// The cron dialect of scheduled tasks and its next-fire iterator in the local time zone (libc, so
// `TZ` decides). Pure functions; safe on any thread.
//
// An expression has six fields, seconds first: second, minute, hour, day of month, month, day of
// week. Each field is "*", a number, a range "a-b", a step "*/n", "a/n" or "a-b/n", or a list of
// these separated by commas. Months take 1-12 or English names, days of the week 0-7 (0 and 7 are
// Sunday, 1 Monday … 6 Saturday) or English names, short or full, in any letter case. Anything
// else ("?", "L", "W", "#", a range running backwards) is refused.
//
// A day field is unrestricted when its set of values is the whole range ("*", "*/1", "1-31",
// "0-6"); a step such as "*/2" restricts it. When both day fields are restricted, a day matches when
// either one matches, as in the usual crontab; otherwise the restricted one alone decides.
//
// Daylight-saving changes: a matching wall-clock time that a change skips fires once, at the first
// instant after the gap; a wall-clock time that occurs twice fires at both instants when the hour
// field holds every hour ("*", "*/1", "0-23"), else only at the first. The search jumps field by
// field and looks at most 8 years ahead, so an expression that can never match ("0 0 0 31 2 *")
// has no next fire time.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace scheduler::cron {

struct Schedule {
    std::bitset<60> seconds;
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> days_of_month;         // 1-31
    std::bitset<13> months;                // 1-12
    std::bitset<7> days_of_week;           // 0 = Sunday
    bool day_of_month_restricted = false;  // not every day 1-31
    bool day_of_week_restricted = false;   // not every weekday
    bool every_hour = false;               // all 24 hours: repeated wall-clock hours fire twice
};

// Parses six fields separated by white space. The error is the reason only, in Chinese, naming the
// field (the caller puts "Cron 表达式无效: " in front).
util::Result<Schedule> parse(std::string_view six_fields);

// The first fire time strictly after `after` (Unix seconds), or nothing within 8 years.
std::optional<std::int64_t> next_fire_after(const Schedule& schedule, std::int64_t after);

}  // namespace scheduler::cron
