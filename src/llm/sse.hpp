#pragma once
// The event-line reader of every streamed protocol: body chunks in, data payloads out.
// Chunks are decoded as UTF-8 continuing across chunk boundaries (an incomplete character at the
// end of a chunk waits for the next one; invalid bytes become U+FFFD), lines end at "\n" and are
// trimmed (so "\r\n" ends a line too), empty lines, ":" comments and other fields ("event:",
// "id:", "retry:") are skipped, and a "data:" line counts with or without the blank after the
// colon; its payload is trimmed and an empty payload is skipped. A last line without "\n" is
// never handed out.
//
// Whole lines are handed out as views into the chunk they arrived in, checked as UTF-8 where they
// stand; only the unfinished last line of a chunk (and an incomplete character at its end) is kept,
// decoded, until the next chunk ends it. A chunk costs one scan for line breaks and one check.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

class SseLineParser {
  public:
    // What the payload handler answers: go on, or stop reading (the rest of the buffer is dropped).
    enum class Next { Continue, Stop };
    using PayloadHandler = std::function<Next(std::string_view payload)>;

    // Feeds one chunk; returns Stop when the handler asked to stop (the parser then holds nothing).
    Next feed(std::string_view chunk, const PayloadHandler& handler);

    // Bytes held back: the unfinished line and an incomplete character.
    std::size_t buffered() const { return buffer_.size() + remainder_.size(); }

  private:
    // Appends decoded bytes to the unfinished line; `line_ends`: a line break follows them.
    void append_decoded(std::string_view bytes, bool line_ends);
    // Hands out the payload of one line (without its "\n"), if it is a data line.
    Next hand_out(std::string_view line, const PayloadHandler& handler);

    std::string remainder_;  // at most 3 bytes of an incomplete UTF-8 sequence
    std::string buffer_;     // the decoded start of the unfinished line
};

// The payload of one trimmed event line, or nothing when the line is not a data line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

// Appends `bytes` to `out` as valid UTF-8: invalid sequences become U+FFFD. An incomplete
// sequence at the very end is left in `tail` (when given) instead of being replaced.
void append_utf8_lossy(std::string& out, std::string_view bytes, std::string* tail = nullptr);

}  // namespace llm
