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
// never came is still handed out (end_of_body()). A last line without a line end is never handed out.
//
// The reader is pulled: a chunk is given with read(), and next() then hands out its events one at
// a time, no call made per event, until the chunk is read. Lines are read as views into the chunk
// they arrived in, checked as UTF-8 where they stand, and an event that ends in the chunk its one
// data line came in is handed out without a copy; only the unfinished last line of a chunk (and an
// incomplete character at its end) and the data of an event not yet ended are kept until the next
// chunk. A reader of whole events that knows their shape may take them straight from the chunk
// where the reader stands at a line start with nothing held (clean_rest(), took_events()), and
// carry one that goes on past the chunk itself (took_line_start()), giving its line back where it
// turns out to be another (hold_line_start()).
#include <optional>
#include <string>
#include <string_view>

namespace llm {

// One event's data (trimmed, never empty); `several_lines`: it was joined from more than one data
// line. The view holds until the next call of the reader.
struct SseEvent {
    std::string_view data;
    bool several_lines = false;
};

class SseLineParser {
  public:
    // What a reader of events answers: go on, or stop reading (the rest of the body is dropped).
    enum class Next { Continue, Stop };

    // Starts on the next chunk of the body, which must stay as it is until next() has answered
    // nothing (or stop() was called).
    void read(std::string_view chunk);
    // The next event of the chunk being read, or nothing once it is read; after end_of_body(), the
    // event whose blank line never came, once.
    std::optional<SseEvent> next();
    // The end of the body: the unfinished line is dropped, and next() hands out the data of an
    // event whose blank line never came.
    void end_of_body();
    // Drops everything held and the rest of the chunk: the reading has stopped.
    void stop();

    // The rest of the chunk being read when the reader stands at the start of a line in it and
    // holds nothing (no unfinished line, no event data): whole lines read from here are read as
    // next() would read them. Empty otherwise.
    std::string_view clean_rest() const {
        return has_data_ || !buffer_.empty() || !remainder_.empty() ? std::string_view()
                                                                     : chunk_.substr(at_);
    }
    // `bytes` of clean_rest() were read elsewhere as whole events, each handed out, ending with a
    // blank line that ends in LF.
    void took_events(std::size_t bytes) {
        at_ += bytes;
        handed_out_ = true;
    }
    // The rest of the chunk from clean_rest() on (`bytes` of it, to its end) is the start of a line
    // that a reader of whole events holds itself, to finish with the next chunks.
    void took_line_start(std::size_t bytes) { at_ += bytes; }
    // That reader gives the line back: `bytes` are the line's start as the earlier chunks held it,
    // read now as if those chunks had been read here. Called with nothing held, at the start of the
    // chunk being read (which then ends the line or goes on with it), or after its last chunk.
    void hold_line_start(std::string_view bytes);

    // Feeds one chunk, each event's data going to `handler` (Next(std::string_view)); returns Stop
    // when the handler asked to stop (the reader then holds nothing).
    template <typename Handler>
    Next feed(std::string_view chunk, Handler&& handler) {
        read(chunk);
        return hand_out(handler);
    }
    // The end of the body, the data of an event whose blank line never came going to `handler`.
    template <typename Handler>
    Next finish(Handler&& handler) {
        end_of_body();
        return hand_out(handler);
    }

    // Bytes held back: the unfinished line, an incomplete character, the start of the stream while
    // it may still be a byte-order mark, and the data of the event being read.
    std::size_t buffered() const;
    // The body so far stops inside a line: an unfinished line, or a character cut off.
    bool inside_line() const { return !buffer_.empty() || !remainder_.empty(); }
    // An event has been handed out since the reader was made.
    bool handed_out() const { return handed_out_; }

  private:
    template <typename Handler>
    Next hand_out(Handler& handler) {
        while (std::optional<SseEvent> event = next()) {
            if (handler(event->data) == Next::Stop) {
                stop();
                return Next::Stop;
            }
        }
        return Next::Continue;
    }
    // The offset of the first line end at or after `from` in the chunk, or npos.
    std::size_t next_line_end(std::size_t from);
    // Past the line end at `end`; a CR last in the chunk waits to see whether an LF follows.
    std::size_t skip_line_end(std::size_t end);
    // Appends decoded bytes to the unfinished line; `line_ends`: a line end follows them.
    void append_decoded(std::string_view bytes, bool line_ends);
    // One line without its line end, not blank. `stable`: the line lies in the chunk being read,
    // so a data value may be kept as a view until the chunk has been read. `owner`, when given, is
    // the string the line is (one pieced together from several chunks): a data value that starts
    // an event takes its buffer instead of a copy of it, and `owner` is left with one to reuse.
    void take_line(std::string_view line, bool stable, std::string* owner = nullptr);
    void add_data(std::string_view value, bool stable, std::string* owner);
    // The blank line: the event's data, if it has any that is not blank.
    std::optional<SseEvent> take_event();
    // The chunk has been read: an event still open keeps a copy of its data line.
    void end_of_chunk();
    // The unfinished line held from an earlier chunk ends at the first line end from at_ on, or the
    // whole rest goes on with it.
    void continue_line();
    void clear();

    std::string_view chunk_;  // the chunk being read, from at_ on
    std::size_t at_ = 0;
    std::size_t next_cr_ = 0, next_lf_ = 0;  // the next CR and LF at or after at_ found so far
    bool cr_known_ = false, lf_known_ = false;
    bool ended_ = false;  // end_of_body() was called
    bool handed_out_ = false;

    std::string start_;  // the first bytes of the stream while they may be a byte-order mark
    std::string first_;  // the first chunk with the start of the stream before it
    bool at_start_ = true;
    bool after_cr_ = false;       // the last chunk ended with a CR: an LF first in this one is its pair
    std::string remainder_;       // at most 3 bytes of an incomplete UTF-8 sequence
    std::string buffer_;          // the decoded start of the unfinished line
    std::string fixed_;           // a line of the chunk with its bad bytes replaced
    bool has_data_ = false;       // the event being read has a data line
    bool several_lines_ = false;  // and more than one
    std::string data_;            // its data lines joined with LF, from data_skip_ on
    std::size_t data_skip_ = 0;   // the bytes of a taken line before its data value
    std::string_view data_view_;  // or its one data line, where it stands in the chunk being read
    bool data_in_view_ = false;
    std::string handed_;  // the data of the event last handed out, when it was not a view
};

// The payload of one trimmed event line, or nothing when the line is not a data line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

// Appends `bytes` to `out` as valid UTF-8: invalid sequences become U+FFFD. An incomplete
// sequence at the very end is left in `tail` (when given) instead of being replaced.
void append_utf8_lossy(std::string& out, std::string_view bytes, std::string* tail = nullptr);

}  // namespace llm
