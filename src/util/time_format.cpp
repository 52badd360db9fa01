/*
 * Turns instants into text and reads RFC 3339 text back. The writers split a count since 1970 into
 * whole seconds and a fraction that is never negative, let gmtime_r or localtime_r fill a local
 * tm, and add the fraction and zone by hand. The time_point form of rfc3339_utc goes through split
 * to the form taking seconds and nanoseconds. Parsing runs the other way, checking characters at
 * fixed positions and giving up at the first mismatch. No state is shared between calls beyond the
 * libc time zone.
 */
#include "util/time_format.hpp"

#include <cstdio>
#include <ctime>

namespace util::time_format {

std::string rfc3339_utc_micros(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing a
    // second mends it: -1 microsecond becomes second -1 with fraction 999999, printed as
    // 23:59:59.999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    return buf;
}

std::string rfc3339_local(std::int64_t seconds, std::uint32_t nanos) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char base[48];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    char frac[16];
    // Zero is tested first because it would also pass the next check and print ".000". 123000000
    // gives ".123", 123456000 gives ".123456".
    if (nanos != 0) {
        if (nanos % 1000000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03u", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06u", nanos / 1000);
        } else {
            std::snprintf(frac, sizeof frac, ".%09u", nanos);
        }
        out += frac;
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, or hours and minutes would both come out negative:
    // -12600 prints as "-03:30".
    if (off < 0) off = -off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
                  static_cast<int>(off % 3600 / 60));
    return out + zone;
}

std::string local_strftime(std::int64_t seconds, const char* format) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[128];
    // strftime returns 0 when the result and its terminator do not fit in buf, so too long a text
    // comes back empty rather than cut.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

namespace {

// Splits a time point into whole seconds and nanoseconds 0..999,999,999 (floor for times before 1970).
void split(std::chrono::system_clock::time_point t, std::int64_t& secs, std::uint32_t& nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    secs = ns / 1000000000;
    long long rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        --secs;
    }
    nanos = static_cast<std::uint32_t>(rem);
}

// Reads exactly `n` ASCII digits, with no sign or blanks. On failure `out` may be unset or hold a
// partial number, so callers must not use it.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

}  // namespace

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanos) {
    if (seconds < -62135596800LL) return "0000-01-01T00:00:00+00:00";
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        if (nanos % 1000000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03u", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06u", nanos / 1000);
        } else {
            std::snprintf(frac, sizeof frac, ".%09u", nanos);
        }
        out += frac;
    }
    return out + "+00:00";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    std::int64_t secs;
    std::uint32_t nanos;
    split(t, secs, nanos);
    return rfc3339_utc(secs, nanos);
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // 19 is the length of "YYYY-MM-DDTHH:MM:SS"; checking it first keeps the fixed indexes up to
    // 18 in range.
    if (s.size() < 19 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
        !read_digits(s, 8, 2, d))
        return std::nullopt;
    if ((s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, h) || s[13] != ':' ||
        !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, sec))
        return std::nullopt;
    // February allows 29 here; the leap-year test below turns it down in common years.
    static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
        // nine digits the scale is 0, and further digits are read but add nothing.
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A zone is required; a time without one is refused.
    if (pos >= s.size()) return std::nullopt;
    long long offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // Local time is UTC plus the offset, so the offset is subtracted: 08:00 at +08:00 (28800 s) is
    // midnight UTC.
    long long epoch = static_cast<long long>(timegm(&tm)) - offset;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(epoch) + std::chrono::nanoseconds(nanos)));
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
    auto t = parse_rfc3339(text);
    if (!t) return std::nullopt;
    // Rounds down rather than toward zero: half a second before 1970 gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace util::time_format
