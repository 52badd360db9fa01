#pragma once
// How deep a JSON message may nest. The parser recurses per level, so a deeper text is refused
// before it is parsed.
#include <cstddef>
#include <string_view>

namespace app {

inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr std::string_view kJsonTooDeepText = "JSON 嵌套层数超过 512 层，已拒绝";

// True when the text nests arrays and objects deeper than `limit` (brackets inside strings do not
// count). Malformed text is left for the parser to refuse.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonDepth);

// True when the text holds a NUL byte. The JSON parser takes NUL for the end of its input, so a
// text such as `{"id":1}` NUL `garbage` would read as the object alone; NUL is never valid JSON
// (not even inside a string), and such a text is refused as any trailing garbage is.
bool json_text_has_nul(std::string_view text);

}  // namespace app
