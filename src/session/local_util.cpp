/*
 * Makes random ids, converts between instants and RFC 3339 text, and trims, checks, repairs and
 * counts UTF-8 text. The clock reading is split into seconds and nanoseconds and handed to the
 * formatter, while the parser goes the other way through a fixed-width digit reader and a
 * calendar-to-day-number conversion. The UTF-8 functions walk the text with one decoder, which
 * steps a single byte over malformed input, so their loops always move forward.
 */
#include "session/local_util.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace session::detail {

std::string new_uuid_v4() {
    // random_device reads the kernel's random source; one draw per 32 bits.
    static thread_local std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        std::uint32_t v = rd();
        b[i] = static_cast<unsigned char>(v);
        b[i + 1] = static_cast<unsigned char>(v >> 8);
        b[i + 2] = static_cast<unsigned char>(v >> 16);
        b[i + 3] = static_cast<unsigned char>(v >> 24);
    }
    // Fixes the version nibble to 4 and the top two variant bits to 10: 0xFF becomes 0x4F in byte
    // 6 and 0xBF in byte 8. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        // Picks the shortest of the three widths that loses nothing: 120000000 gives ".120", 5000
        // gives ".000005" and 1500 gives ".000001500".
        if (nanos % 1000000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03u", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06u", nanos / 1000);
        } else {
            std::snprintf(frac, sizeof frac, ".%09u", nanos);
        }
        out += frac;
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339_utc() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::int64_t s = ns / 1000000000;
    std::int64_t rem = ns % 1000000000;
    // Division truncates toward zero, so an instant before 1970 can leave a negative remainder.
    // One nanosecond before the epoch gives s = 0 and rem = -1, which becomes s = -1 and rem =
    // 999999999.
    if (rem < 0) {
        rem += 1000000000;
        --s;
    }
    return format_rfc3339_utc(s, static_cast<std::uint32_t>(rem));
}

namespace {

// Reads exactly n digits and checks the bounds itself; out is written only on success.
bool digits(std::string_view t, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
}

// Day number relative to 1970-01-01. Years are counted from March, so a leap day falls at the end
// of its year and needs no special case.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view t) {
    int y, mo, d, h, mi, s;
    // The length test must precede the first direct index; it covers every fixed position up to
    // 18.
    if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d))
        return std::nullopt;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    if (!digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
        return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
    std::size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        // A point needs at least one digit after it. The fraction is otherwise dropped, so
        // "05.999" counts as second 5.
        if (pos == start) return std::nullopt;
    }
    if (pos >= t.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        int oh, om;
        if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // Local time is ahead of UTC for a plus sign, so the offset is subtracted below:
        // 10:00+02:00 has offset 7200 and yields 08:00 UTC.
        offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The caller must pass i below s.size(). A failure is U+FFFD with length 1, whereas a genuine
// U+FFFD has length 3, so callers test both fields.
CodePoint decode_utf8(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (i + len > s.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. The bytes C0 AF would
    // give 0x2F, below the two-byte minimum 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, len};
}

// The result is a view into the argument, so the caller's text must outlive it.
std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        CodePoint c = decode_utf8(s, start);
        if (c.cp == 0xFFFD && c.len == 1 && static_cast<unsigned char>(s[start]) >= 0x80) break;
        if (!is_unicode_space(c.cp)) break;
        start += c.len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        CodePoint c = decode_utf8(s, k);
        // The decoded length must reach exactly to end. For a blank followed by a stray 0x80, k
        // lands on the blank with length 1, so the damaged tail is kept.
        if (k + c.len != end || !is_unicode_space(c.cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t a = 0, b = s.size();
    while (a < b && ws(s[a])) ++a;
    while (b > a && ws(s[b - 1])) --b;
    return s.substr(a, b - a);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        CodePoint c = decode_utf8(s, i);
        if (c.cp == 0xFFFD && c.len == 1) return false;
        i += c.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A replaced byte grows from one byte to three, so the spare 8 bytes cover four replacements.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        CodePoint c = decode_utf8(s, i);
        // Each undecodable byte gets its own mark: a cut-off E2 82 becomes two.
        if (c.cp == 0xFFFD && c.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(i, c.len));
        }
        i += c.len;
    }
    return out;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    // An undecodable byte counts as one, so the total equals the number of code points utf8_lossy
    // would give.
    for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++n;
    return n;
}

}  // namespace session::detail
