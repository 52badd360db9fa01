#pragma once
// The event-line reader of every streamed protocol: body chunks in, "data: " payloads out.
// Chunks are decoded as UTF-8 continuing across chunk boundaries (an incomplete character at the
// end of a chunk waits for the next one; invalid bytes become U+FFFD), lines end at "\n" and are
// trimmed, empty lines and ":" comments are skipped, only lines starting with "data: " count, and
// their payload is trimmed. A last line without "\n" is never handed out.
#include <functional>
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
    std::size_t buffered() const { return line_.size() + remainder_.size(); }

  private:
    std::string remainder_;  // at most 3 bytes of an incomplete UTF-8 sequence
    std::string line_;       // decoded text after the last line break
};

// Appends `bytes` to `out` as valid UTF-8: invalid sequences become U+FFFD. An incomplete
// sequence at the very end is left in `tail` (when given) instead of being replaced.
void append_utf8_lossy(std::string& out, std::string_view bytes, std::string* tail = nullptr);

}  // namespace llm
