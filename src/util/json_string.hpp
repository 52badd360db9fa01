#pragma once
// JSON string literals written by hand, byte for byte as the JSON library writes them compactly
// (quote, backslash and control characters escaped, "\u00xx" in lower case, every other byte as it
// is), for the large texts of a turn: the streamed pieces sent to the page, the stored answer and
// the command's answer. Only valid UTF-8 may be written this way; a caller checks it first and
// leaves other text to the library, whose handling of bad bytes is its own.
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Appends `text` (valid UTF-8) as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends what `append_json_string` writes between the quotes: `text` (valid UTF-8) escaped.
// Pieces of a text escaped one after another give the inside of the whole text's string.
void append_json_string_inside(std::string& out, std::string_view text);

// The most `append_json_string_inside` can write for a text of `size` bytes, with sixteen bytes to
// spare: room enough for write_json_string_inside.
constexpr std::size_t json_string_inside_bound(std::size_t size) {
    return 6 * size + 16;
}

// Writes what `append_json_string_inside` appends for `text` (valid UTF-8) at `to`, which has room
// for json_string_inside_bound(text.size()) bytes; gives the bytes written. A writer escaping a
// long text a block at a time into a buffer of its own need not measure each block first.
std::size_t write_json_string_inside(char* to, std::string_view text);

// The length `append_json_string` adds for `text`.
std::size_t json_string_size(std::string_view text);

// The same length when `text` is valid UTF-8 (util::is_valid_utf8), found in the same reading of
// it; nothing when it is not. For a long text that is checked and then written.
std::optional<std::size_t> json_string_size_if_utf8(std::string_view text);

// What one reading of a text found: it is valid UTF-8, `size` bytes long, and its JSON string is
// `quoted_size` bytes long. A later writer of that text takes it in place of reading it again only
// while the text still has that size, so a text changed after the reading is read again.
struct CheckedText {
    std::size_t size = 0;
    std::size_t quoted_size = 0;
};
std::optional<CheckedText> check_json_text(std::string_view text);

// `append_json_string` and `wrap_json_string_in_place` given the length json_string_size gives.
void append_json_string(std::string& out, std::string_view text, std::size_t quoted_size);
void wrap_json_string_in_place(std::string& text, std::string_view head, std::string_view tail,
                               std::size_t quoted_size);

// Where the run of bytes from `from` on that a JSON string holds as they are (anything but a
// quote, a backslash or a control character) ends: `end` when it reaches it. Eight bytes a step.
std::size_t json_plain_run_end(const char* text, std::size_t from, std::size_t end);

// Makes `text` into `head`, the quoted JSON string of `text` as `append_json_string` writes it,
// and `tail`, in the text's own buffer: a long text becomes part of a document written around it
// without a second copy of it beside it. The buffer grows only by the escapes, head and tail.
void wrap_json_string_in_place(std::string& text, std::string_view head, std::string_view tail);

// The inverse: `text`, as `wrap_json_string_in_place` left it with a head and tail of these
// sizes, back to the text it was, in the same buffer.
void unwrap_json_string_in_place(std::string& text, std::size_t head_size, std::size_t tail_size);

}  // namespace util
