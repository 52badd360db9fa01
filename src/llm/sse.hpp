#pragma once
// The event-stream reader of every streamed protocol: body chunks in, event data out, by the
// WHATWG event-stream rules. One leading U+FEFF is dropped; a line ends at CRLF, LF or a lone CR (a
// CR that ends a chunk is a line end already, and an LF that opens the next chunk belongs to it);
// ":" comments and the fields other than "data" ("event:", "id:", "retry:") are skipped; the values
// of an event's "data" lines (one blank after the colon removed) are joined with LF, and the blank
// line that ends the event hands the joined data out. Chunks are decoded as UTF-8 continuing across
// chunk boundaries (an incomplete character at the end of a chunk waits for the next one; invalid
// bytes become U+FFFD).
//
// Kept for the gateways that rely on them: blanks before the field name are skipped, the data is
// trimmed and empty data is not handed out, and at the end of the body an event whose blank line
// never came is still handed out (finish()). A last line without a line end is never handed out.
//
// Lines are read as views into the chunk they arrived in, checked as UTF-8 where they stand, and
// an event that ends in the chunk its one data line came in is handed out without a copy; only the
// unfinished last line of a chunk (and an incomplete character at its end) and the data of an event
// not yet ended are kept until the next chunk.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

class SseLineParser {
  public:
    // What the data handler answers: go on, or stop reading (the rest of the buffer is dropped).
    enum class Next { Continue, Stop };
    using PayloadHandler = std::function<Next(std::string_view payload)>;

    // Feeds one chunk; returns Stop when the handler asked to stop (the parser then holds nothing).
    Next feed(std::string_view chunk, const PayloadHandler& handler);
    // The end of the body: hands out the data of an event whose blank line never came.
    Next finish(const PayloadHandler& handler);

    // Bytes held back: the unfinished line, an incomplete character, the start of the stream while
    // it may still be a byte-order mark, and the data of the event being read.
    std::size_t buffered() const;
    // The body so far stops inside a line: an unfinished line, or a character cut off.
    bool inside_line() const { return !buffer_.empty() || !remainder_.empty(); }

  private:
    Next feed_lines(std::string_view chunk, const PayloadHandler& handler);
    // Appends decoded bytes to the unfinished line; `line_ends`: a line end follows them.
    void append_decoded(std::string_view bytes, bool line_ends);
    // One line without its line end. `stable`: the line lies in the chunk being fed, so a data
    // value may be kept as a view until the chunk has been read. `owner`, when given, is the
    // string the line is (one pieced together from several chunks): a data value that starts an
    // event takes its buffer instead of a copy of it, and `owner` is left with one to reuse.
    Next take_line(std::string_view line, bool stable, const PayloadHandler& handler,
                   std::string* owner = nullptr);
    void add_data(std::string_view value, bool stable, std::string* owner);
    // The blank line: hands out the event's data, if it has any.
    Next dispatch(const PayloadHandler& handler);
    void clear();

    std::string start_;  // the first bytes of the stream while they may be a byte-order mark
    bool at_start_ = true;
    bool after_cr_ = false;       // the last chunk ended with a CR: an LF first in this one is its pair
    std::string remainder_;       // at most 3 bytes of an incomplete UTF-8 sequence
    std::string buffer_;          // the decoded start of the unfinished line
    bool has_data_ = false;       // the event being read has a data line
    std::string data_;            // its data lines joined with LF, from data_skip_ on
    std::size_t data_skip_ = 0;   // the bytes of a taken line before its data value
    std::string_view data_view_;  // or its one data line, where it stands in the chunk being fed
    bool data_in_view_ = false;
};

// The payload of one trimmed event line, or nothing when the line is not a data line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

// Appends `bytes` to `out` as valid UTF-8: invalid sequences become U+FFFD. An incomplete
// sequence at the very end is left in `tail` (when given) instead of being replaced.
void append_utf8_lossy(std::string& out, std::string_view bytes, std::string* tail = nullptr);

}  // namespace llm
