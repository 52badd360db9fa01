#pragma once
// JSON string literals written by hand, byte for byte as the JSON library writes them compactly
// (quote, backslash and control characters escaped, "\u00xx" in lower case, every other byte as it
// is), for the large texts of a turn: the streamed pieces sent to the page, the stored answer and
// the command's answer. Only valid UTF-8 may be written this way; a caller checks it first and
// leaves other text to the library, whose handling of bad bytes is its own.
#include <string>
#include <string_view>

namespace util {

// Appends `text` (valid UTF-8) as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// The length `append_json_string` adds for `text`.
std::size_t json_string_size(std::string_view text);

}  // namespace util
