#pragma once
// A targeted reader for the events that make up almost all of a streamed answer: an OpenAI chunk
// whose first choice carries a piece of text, and an Anthropic "text_delta". It reads the payload
// once (an OpenAI chunk also straight from the body, across the pieces it comes in), builds no
// JSON tree and copies only the text; anything it is not sure about (another field that matters,
// a duplicate key, an escape or a number it does not handle, invalid JSON) is left to the full
// parse, so its answers are exactly those of the full parse. Internal.
#include <memory>
#include <string>
#include <string_view>

#include "util/valid_utf8.hpp"

namespace llm::detail {

enum class DeltaRead {
    Text,       // `text` holds the event's non-empty text and the event holds nothing else that counts
    Nothing,    // a valid event that counts for nothing (a role-only or finishing chunk)
    FullParse,  // read it with the full parser
};

// An OpenAI chat-completion chunk: choices[0].delta.content; "usage" and "error" must be null or
// absent, the first choice must have no finish reason, and its delta no tool calls and no refusal.
DeltaRead read_openai_text_delta(std::string_view payload, std::string& text);

// The same answers for the chunks of one stream, read faster: a service sends every chunk of an
// answer with the same members around its text (id, created, model, fingerprint, the closing
// nulls), so the bytes before and after the content string of the last chunk read in full are
// kept, and a chunk that has the same bytes around a string is read as that one was, only its
// string decoded. Any other chunk is read in full and becomes the one kept. One per stream.
class OpenAiDeltaReader {
  public:
    DeltaRead read(std::string_view payload, std::string& text);
    // The same; on Text, `quoted` is the content string as it stands in the payload, without its
    // quotes, when its escapes are exactly those util::append_json_string writes for `text` (so
    // it is the inside of that literal, and the text need not be escaped again), else empty.
    DeltaRead read(std::string_view payload, std::string& text, std::string_view& quoted);
    // The same, the text decoded onto the end of `out` (what it held stays), which is left as it
    // was unless the answer is Text. With room for the payload's size and sixteen bytes more after
    // `out`, the text is written in place without `out` growing.
    DeltaRead read_onto(std::string_view payload, std::string& out, std::string_view& quoted);

    // A whole event at the start of `rest`, a stretch of the event stream at the start of a line:
    // "data: ", a chunk that has the same bytes around a string as the kept one, a line end and
    // the blank line that ends the event, each LF or CRLF. Its text is decoded onto the end of
    // `out` (as read_onto does) and `quoted` set as read_onto sets it; gives the bytes of the
    // event, or 0 (and `out` as it was) when the stretch does not start with such an event, or
    // with one whose text is not valid UTF-8. What an event taken here holds is what the line
    // reader and read_onto would have made of it; nothing else is tried here.
    std::size_t read_event_onto(std::string_view rest, std::string& out, std::string_view& quoted);

    // An event longer than the piece of the body it starts in, carried to the next pieces. The
    // stretch `rest` is the end of a piece from the start of a line: "data: ", the kept chunk's
    // bytes before its content string, and the string, which the piece ends inside. Its text so far
    // is decoded onto the end of `out` and the event is held open (carrying()); false, with `out`
    // as it was, for any other stretch.
    bool start_event_onto(std::string_view rest, std::string& out);
    enum class Carry {
        Ended,   // the event ended in the piece: read_event_onto's answer for the whole event
        Open,    // the piece ends inside the string again: all of it taken
        Failed,  // not an event read_event_onto would take: `out` as it was before the event
    };
    // The next piece of the body, from its start, for the event held open. On Ended `taken` is the
    // bytes of the piece the event took and `quoted` is set as read_event_onto sets it, the whole
    // text decoded from carried_at() on; on Failed, carried_line() is the line's start as the
    // earlier pieces held it, for the line reader. The event is no longer held after either.
    Carry continue_event_onto(std::string_view piece, std::string& out, std::string_view& quoted,
                              std::size_t& taken);
    bool carrying() const { return carrying_; }
    // Where the held event's text begins on `out`.
    std::size_t carried_at() const { return carried_at_; }
    // "data: ", the kept bytes before the string, its opening quote and the string's bytes so far.
    std::string carried_line() const;
    // Lets the held event go, its text taken off `out`.
    void drop_carry(std::string& out);

  private:
    bool kept_ = false;
    std::string before_;  // the kept chunk up to the opening quote of its content
    std::string after_;   // the kept chunk from past the closing quote of its content

    // The held string's bytes so far, as the stream has them, checked as UTF-8 as they are kept
    // (the text is UTF-8 exactly when they are: an escape stands for whole characters).
    void keep(std::string_view bytes);
    std::string_view carried() const { return {carried_.get(), carried_size_}; }

    bool carrying_ = false;
    std::size_t carried_at_ = 0;
    std::unique_ptr<char[]> carried_;
    std::size_t carried_size_ = 0, carried_room_ = 0;
    util::Utf8Copy carried_check_;
    std::size_t decoded_ = 0;      // how many of them are decoded (the rest begin an escape)
    bool carried_written_ = true;  // every escape so far is the one the JSON writer writes
};

// An Anthropic event of type "content_block_delta" whose delta is a "text_delta".
DeltaRead read_anthropic_text_delta(std::string_view payload, std::string& text);

}  // namespace llm::detail
