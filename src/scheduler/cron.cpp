// The cron parser and the next-fire search. The search walks wall-clock (civil) time field by field
// — a month that cannot match is skipped whole, then a day, an hour, a minute — and only maps the
// matching wall-clock time to instants through libc's local time, where daylight-saving changes
// are resolved by the rules of the header.
#include "scheduler/cron.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace scheduler::cron {

namespace {

struct FieldSpec {
    const char* name;
    int min;
    int max;
};

constexpr FieldSpec kSecond{"秒", 0, 59};
constexpr FieldSpec kMinute{"分", 0, 59};
constexpr FieldSpec kHour{"时", 0, 23};
constexpr FieldSpec kDayOfMonth{"日", 1, 31};
constexpr FieldSpec kMonth{"月", 1, 12};
constexpr FieldSpec kDayOfWeek{"周", 0, 7};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kMonthFullNames[] = {"january",   "february", "march",    "april",
                                           "may",       "june",     "july",     "august",
                                           "september", "october",  "november", "december"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr const char* kDayFullNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                         "thursday", "friday", "saturday"};

std::string field_error(const FieldSpec& f, const std::string& what) {
    return std::string(f.name) + "字段" + what;
}

// A number or, in the month and weekday fields, a name.
util::Result<int> read_value(const FieldSpec& f, std::string_view text) {
    if (text.empty()) return util::err(field_error(f, "缺少数值"));
    if (text.size() <= 4 && text.find_first_not_of("0123456789") == std::string_view::npos) {
        int v = 0;
        std::from_chars(text.data(), text.data() + text.size(), v);
        if (v < f.min || v > f.max) {
            return util::err(field_error(f, "的值 " + std::string(text) + " 超出范围 " +
                                                std::to_string(f.min) + "-" + std::to_string(f.max)));
        }
        return v;
    }
    std::string lower = util::ascii_lower(text);
    if (&f == &kMonth) {
        for (int i = 0; i < 12; ++i)
            if (lower == kMonthNames[i] || lower == kMonthFullNames[i]) return i + 1;
    } else if (&f == &kDayOfWeek) {
        for (int i = 0; i < 7; ++i)
            if (lower == kDayNames[i] || lower == kDayFullNames[i]) return i;
    }
    return util::err(field_error(f, "无法识别: " + std::string(text)));
}

// Sets the values of one field into `bits` (indexed by value).
template <std::size_t N>
util::Status parse_field(const FieldSpec& f, std::string_view field, std::bitset<N>& bits) {
    std::size_t start = 0;
    while (start <= field.size()) {
        std::size_t comma = field.find(',', start);
        std::string_view part =
            field.substr(start, comma == std::string_view::npos ? field.npos : comma - start);
        if (part.empty()) return util::err(field_error(f, "的列表中有空项: " + std::string(field)));

        int step = 1;
        std::string_view base = part;
        if (std::size_t slash = part.find('/'); slash != std::string_view::npos) {
            std::string_view step_text = part.substr(slash + 1);
            base = part.substr(0, slash);
            if (step_text.empty() || step_text.size() > 4 ||
                step_text.find_first_not_of("0123456789") != std::string_view::npos) {
                return util::err(field_error(f, "的步长无效: " + std::string(part)));
            }
            std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
            if (step == 0) return util::err(field_error(f, "的步长不能为 0: " + std::string(part)));
        }

        int lo = f.min;
        int hi = f.max;
        if (base == "*") {
            // the whole range
        } else if (std::size_t dash = base.find('-'); dash != std::string_view::npos) {
            auto a = VX_TRY(read_value(f, base.substr(0, dash)));
            auto b = VX_TRY(read_value(f, base.substr(dash + 1)));
            lo = a;
            hi = b;
            // A backward range ("FRI-MON") is refused rather than read as wrapping around.
            if (lo > hi) return util::err(field_error(f, "的范围起点大于终点: " + std::string(base)));
        } else {
            auto a = VX_TRY(read_value(f, base));
            lo = a;
            // "a/n" runs from a to the end of the range; a plain "a" is the one value.
            hi = base.size() == part.size() ? a : f.max;
        }
        for (int v = lo; v <= hi; v += step) bits.set(static_cast<std::size_t>(v));

        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

// ---- civil time ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second;
};

Civil civil_from_seconds(std::int64_t s) {
    std::int64_t days = s / 86400;
    std::int64_t rem = s % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2),
            static_cast<int>(m),
            static_cast<int>(d),
            static_cast<int>(rem / 3600),
            static_cast<int>(rem % 3600 / 60),
            static_cast<int>(rem % 60)};
}

std::int64_t seconds_from_civil(const Civil& c) {
    return days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 +
           c.hour * 3600 + c.minute * 60 + c.second;
}

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

int weekday(std::int64_t y, int m, int d) {
    std::int64_t days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    // 1970-01-01 was a Thursday (4).
    return static_cast<int>(((days % 7) + 11) % 7);
}

template <std::size_t N>
int next_set(const std::bitset<N>& bits, int from) {
    for (std::size_t i = static_cast<std::size_t>(from); i < N; ++i)
        if (bits.test(i)) return static_cast<int>(i);
    return -1;
}

bool day_matches(const Schedule& s, std::int64_t y, int m, int d) {
    bool dom = s.days_of_month.test(static_cast<std::size_t>(d));
    bool dow = s.days_of_week.test(static_cast<std::size_t>(weekday(y, m, d)));
    if (s.day_of_month_restricted && s.day_of_week_restricted) return dom || dow;
    if (s.day_of_month_restricted) return dom;
    if (s.day_of_week_restricted) return dow;
    return true;
}

// The first matching wall-clock time at or after `c`, in years up to `last_year`.
std::optional<Civil> scan(const Schedule& s, Civil c, std::int64_t last_year) {
    auto next_day = [&c] {
        ++c.day;
        c.hour = c.minute = c.second = 0;
    };
    while (c.year <= last_year) {
        if (!s.months.test(static_cast<std::size_t>(c.month))) {
            int m = next_set(s.months, c.month + 1);
            if (m < 0) {
                ++c.year;
                m = next_set(s.months, 1);
            }
            c.month = m;
            c.day = 1;
            c.hour = c.minute = c.second = 0;
            continue;
        }
        if (c.day > days_in_month(c.year, c.month)) {
            if (++c.month > 12) {
                c.month = 1;
                ++c.year;
            }
            c.day = 1;
            c.hour = c.minute = c.second = 0;
            continue;
        }
        if (!day_matches(s, c.year, c.month, c.day)) {
            next_day();
            continue;
        }
        if (!s.hours.test(static_cast<std::size_t>(c.hour))) {
            int h = next_set(s.hours, c.hour + 1);
            if (h < 0) {
                next_day();
            } else {
                c.hour = h;
                c.minute = c.second = 0;
            }
            continue;
        }
        if (!s.minutes.test(static_cast<std::size_t>(c.minute))) {
            int mi = next_set(s.minutes, c.minute + 1);
            if (mi < 0) {
                c.minute = 0;
                c.second = 0;
                if (++c.hour > 23) next_day();
            } else {
                c.minute = mi;
                c.second = 0;
            }
            continue;
        }
        if (!s.seconds.test(static_cast<std::size_t>(c.second))) {
            int sec = next_set(s.seconds, c.second + 1);
            if (sec < 0) {
                c.second = 0;
                if (++c.minute > 59) {
                    c.minute = 0;
                    if (++c.hour > 23) next_day();
                }
            } else {
                c.second = sec;
            }
            continue;
        }
        return c;
    }
    return std::nullopt;
}

// ---- local time ----

std::int64_t utc_offset_at(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

// The smallest t in (lo, hi] for which `past(t)` holds, given that it fails at lo and holds at hi.
template <class Pred>
std::int64_t first_where(std::int64_t lo, std::int64_t hi, Pred past) {
    while (hi - lo > 1) {
        std::int64_t mid = lo + (hi - lo) / 2;
        if (past(mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return hi;
}

struct WallInstants {
    std::int64_t first = 0;
    std::optional<std::int64_t> second;  // the repeat of a wall-clock time that occurs twice
};

// The instants of wall-clock time `wall` (seconds of the civil time taken as if UTC): one, two when
// the clocks went back over it, or, when the clocks jumped over it, the first instant after the gap.
WallInstants instants_of(std::int64_t wall) {
    std::int64_t approx = wall - utc_offset_at(wall);
    std::int64_t offsets[3] = {utc_offset_at(approx - 10800), utc_offset_at(approx),
                               utc_offset_at(approx + 10800)};
    std::vector<std::int64_t> valid;
    std::int64_t lowest = offsets[0];
    std::int64_t highest = offsets[0];
    for (std::int64_t o : offsets) {
        lowest = std::min(lowest, o);
        highest = std::max(highest, o);
        std::int64_t t = wall - o;
        if (utc_offset_at(t) == o && std::find(valid.begin(), valid.end(), t) == valid.end())
            valid.push_back(t);
    }
    std::sort(valid.begin(), valid.end());
    if (valid.empty()) {
        // Skipped: local time runs from before `wall` to after it at the change.
        std::int64_t t = first_where(wall - highest, wall - lowest,
                                     [wall](std::int64_t x) { return x + utc_offset_at(x) > wall; });
        return {t, std::nullopt};
    }
    WallInstants out{valid.front(), std::nullopt};
    if (valid.size() > 1) out.second = valid.back();
    return out;
}

Civil civil_after(std::int64_t wall) {
    return civil_from_seconds(wall + 1);
}

}  // namespace

util::Result<Schedule> parse(std::string_view six_fields) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < six_fields.size()) {
        while (i < six_fields.size() && (six_fields[i] == ' ' || six_fields[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < six_fields.size() && six_fields[i] != ' ' && six_fields[i] != '\t') ++i;
        if (i > start) fields.push_back(six_fields.substr(start, i - start));
    }
    if (fields.size() != 6) return util::err("需要 6 个字段，实际 " + std::to_string(fields.size()) + " 个");

    Schedule s;
    VX_TRY(parse_field(kSecond, fields[0], s.seconds));
    VX_TRY(parse_field(kMinute, fields[1], s.minutes));
    VX_TRY(parse_field(kHour, fields[2], s.hours));
    VX_TRY(parse_field(kDayOfMonth, fields[3], s.days_of_month));
    VX_TRY(parse_field(kMonth, fields[4], s.months));
    std::bitset<8> weekdays;
    VX_TRY(parse_field(kDayOfWeek, fields[5], weekdays));
    for (std::size_t d = 0; d < 7; ++d) s.days_of_week[d] = weekdays[d];
    if (weekdays[7]) s.days_of_week[0] = true;

    // A field is unrestricted when its set is the whole range, however it was written ("*", "*/1",
    // "1-31", "0-6"); any other set, a step from "*" included, restricts.
    s.day_of_month_restricted = s.days_of_month.count() != 31;
    s.day_of_week_restricted = !s.days_of_week.all();
    s.every_hour = s.hours.all();
    return s;
}

std::optional<std::int64_t> next_fire_after(const Schedule& s, std::int64_t after) {
    const std::int64_t after_wall = after + utc_offset_at(after);
    const std::int64_t last_year = civil_from_seconds(after_wall).year + 8;

    std::optional<std::int64_t> best;
    // Wall-clock order is instant order except where the clocks went back; candidates whose
    // instants all lie at or before `after` (the first pass of a repeated hour) are passed over.
    Civil c = civil_after(after_wall);
    for (;;) {
        auto match = scan(s, c, last_year);
        if (!match) break;
        std::int64_t wall = seconds_from_civil(*match);
        WallInstants at = instants_of(wall);
        if (at.first > after) {
            best = at.first;
            break;
        }
        if (at.second && s.every_hour && *at.second > after) {
            best = *at.second;
            break;
        }
        c = civil_after(wall);
    }

    // When the clocks go back within the next hours, the repeated wall-clock times come again after
    // `after` although they lie before it on the wall; with "*" hours they fire a second time.
    if (s.every_hour) {
        const std::int64_t offset_now = utc_offset_at(after);
        const std::int64_t probe = after + 3 * 3600;
        if (utc_offset_at(probe) < offset_now) {
            std::int64_t change = first_where(
                after, probe, [offset_now](std::int64_t x) { return utc_offset_at(x) != offset_now; });
            const std::int64_t offset_after = utc_offset_at(change);
            // At the change the wall clock steps back to `repeat_start`; the span up to where it
            // stood before comes a second time.
            const std::int64_t repeat_start = change + offset_after;
            const std::int64_t repeat_end = repeat_start + (offset_now - offset_after);
            auto match = scan(s, civil_from_seconds(repeat_start), last_year);
            if (match) {
                std::int64_t wall = seconds_from_civil(*match);
                std::int64_t t = wall - offset_after;
                if (wall < repeat_end && t > after && (!best || t < *best)) best = t;
            }
        }
    }
    return best;
}

}  // namespace scheduler::cron
