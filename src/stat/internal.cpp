/*
 * Turns clock times into UTC text and back, and cuts text to a number of code points. A time point
 * passes through rfc3339_utc, which splits it into whole seconds and a non-negative fraction, to
 * rfc3339_utc_parts, which writes the text. parse_rfc3339 goes the other way and answers malformed
 * input with an absent value. No state is kept between calls.
 */
#include "stat/internal.hpp"

#include <cstdio>
#include <ctime>

#include "util/text.hpp"

namespace stats::internal {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1000000000;
    long long frac = ns % 1000000000;
    // Division rounds toward zero, so a time before 1970 can leave a negative rest. One nanosecond
    // before the epoch gives secs 0 and frac -1, which become -1 and 999999999.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    return rfc3339_utc_parts(secs, static_cast<std::uint32_t>(frac));
}

std::string rfc3339_utc_parts(std::int64_t secs, std::uint32_t nanos) {
    // Before year 1 the four-digit form ends; every such instant shares the earliest text.
    if (secs < -62135596800LL) return "0000-01-01T00:00:00+00:00";
    long long frac = nanos;
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char base[64];
    std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = base;
    char f[16] = "";
    // Expects nanos below 1000000000: 500000000 gives .500, 1500000 gives .001500, 1 gives
    // .000000001.
    if (frac != 0) {
        if (frac % 1000000 == 0) {
            std::snprintf(f, sizeof f, ".%03lld", frac / 1000000);
        } else if (frac % 1000 == 0) {
            std::snprintf(f, sizeof f, ".%06lld", frac / 1000);
        } else {
            std::snprintf(f, sizeof f, ".%09lld", frac);
        }
    }
    // '+' sorts before '.' and the digits, so within one second the text order holds across
    // lengths: 00+00:00, 00.500+00:00, 00.500001+00:00. A 'Z' ending would break this.
    return out + f + "+00:00";
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    // The length test comes before the direct indexing, which reaches s[16].
    if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d))
        return std::nullopt;
    if ((s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' ||
        !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // The first digit counts 100000000 ns, so ".5" gives 500000000. After nine digits
            // scale is 0, and further digits are read but dropped.
            if (scale > 0) nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    long long offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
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
    // timegm reads the fields as UTC, whatever the local zone. Subtracting the offset then gives
    // the instant: 12:00:00+08:00 less 28800 seconds is 04:00:00 UTC.
    long long epoch = static_cast<long long>(timegm(&tm)) - offset;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(epoch) +
                                                                        std::chrono::nanoseconds(nanos)));
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < limit) {
        util::decode_utf8(text, pos);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

std::optional<std::string> clean_opt(const std::optional<std::string>& value, std::size_t limit) {
    if (!value) return std::nullopt;
    // Trimming first keeps leading blanks from using up the limit. The cut can still end in a
    // space: "ab cd" with limit 3 gives "ab ".
    std::string out = truncate_chars(util::trim(*value), limit);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace stats::internal
