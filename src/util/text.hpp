#pragma once
// Text helpers on UTF-8: Unicode White_Space trimming, code-point counting, UTF-8 validation and
// Unicode lower-casing. Invalid UTF-8 sequences count as one code point per byte and are never
// treated as white space, so the helpers never fail.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The 25 code points with the Unicode property White_Space.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing White_Space code points (a view into `text`).
std::string_view trim(std::string_view text);
std::string trim_copy(std::string_view text);
// True when the text is empty or holds White_Space only.
bool is_blank(std::string_view text);

// Number of code points (Unicode scalar values).
std::size_t count_code_points(std::string_view text);
// The first `n` code points of `text` (all of it when it is shorter), counted as count_code_points
// counts them, so a cut never splits a character.
std::string first_code_points(std::string_view text, std::size_t n);

bool is_valid_utf8(std::string_view text);
// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing of valid UTF-8 (including the final-sigma rule and U+0130 → "i̇");
// invalid bytes are copied unchanged.
std::string unicode_lower(std::string_view text);

// Decodes one code point at `pos` and advances `pos`; an invalid byte yields itself and advances
// by one (`valid` is then false).
char32_t decode_utf8(std::string_view text, std::size_t& pos, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t c);

}  // namespace util
