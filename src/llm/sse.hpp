#pragma once
// The event-line reader of every streamed protocol: body chunks in, data payloads out.
// Chunks are decoded as UTF-8 continuing across chunk boundaries (an incomplete character at the
// end of a chunk waits for the next one; invalid bytes become U+FFFD), lines end at "\n" and are
// trimmed (so "\r\n" ends a line too), empty lines, ":" comments and other fields ("event:",
// "id:", "retry:") are skipped, and a "data:" line counts with or without the blank after the
// colon; its payload is trimmed and an empty payload is skipped. A last line without "\n" is
// never handed out.
//
// The decoded text sits in one buffer that only grows at its end; handed-out lines are consumed
// by moving an offset, and the consumed front is dropped only when it outweighs what is left, so
// a chunk costs one decode and one scan for line breaks.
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
    std::size_t buffered() const { return buffer_.size() - consumed_ + remainder_.size(); }

  private:
    std::string remainder_;     // at most 3 bytes of an incomplete UTF-8 sequence
    std::string buffer_;        // decoded text; everything before consumed_ was handed out
    std::size_t consumed_ = 0;  // start of the unfinished line
};

// The payload of one trimmed event line, or nothing when the line is not a data line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

// Appends `bytes` to `out` as valid UTF-8: invalid sequences become U+FFFD. An incomplete
// sequence at the very end is left in `tail` (when given) instead of being replaced.
void append_utf8_lossy(std::string& out, std::string_view bytes, std::string* tail = nullptr);

}  // namespace llm
