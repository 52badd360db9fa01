#pragma once
// Small text, time and id helpers the session store needs. Kept private to the store until the shared
// versions in src/util/ are in place; the names say exactly what each one does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace session::detail {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string new_uuid_v4();

// The current UTC time as RFC 3339 text: "+00:00" as offset, and only as many fraction digits as the
// clock needs (none, 3, 6 or 9).
std::string now_rfc3339_utc();
// Formats a given instant the same way.
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos);

// Unix seconds of an RFC 3339 time stamp ("T", "t" or a blank between date and time; "Z" or a
// numeric offset); nothing when the text is not one.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Removes Unicode white space from both ends (the text is read as UTF-8; bytes that do not decode are
// content, never space).
std::string_view trim_unicode(std::string_view text);
// Removes only ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim_ascii(std::string_view text);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Splits UTF-8 text into code points; invalid bytes come out one by one as U+FFFD with length 1.
struct CodePoint {
    char32_t cp;
    std::size_t len;
};
CodePoint decode_utf8(std::string_view text, std::size_t pos);

// Number of code points in UTF-8 text.
std::size_t count_code_points(std::string_view text);

}  // namespace session::detail
