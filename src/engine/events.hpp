#pragma once
// The "chat-stream-" events of a turn's own steps and the batching of streamed answer text into
// "chat-stream-chunk" events. Payloads are compact objects with every key present, in the order
// of their record; an absent value is written as null.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.hpp"
#include "engine/sink.hpp"

namespace engine {

struct StreamChunkEvent {
    std::string request_id;
    std::string chunk;
};
struct StreamDoneEvent {
    std::string request_id;
};
struct StreamErrorEvent {
    std::string request_id;
    std::string error;
};
struct ToolCallEvent {
    std::string request_id;
    std::string call_id;
    std::string name;
    std::string arguments;  // the argument JSON as text
    bool requires_approval = false;
    std::optional<std::string> approval_reason;  // why the call waits, when it is more than the mode
};
struct ToolPendingEvent {
    std::string request_id;
    std::string call_id;
};
struct ToolRejectedEvent {
    std::string request_id;
    std::string call_id;
    std::string reason;  // "user_rejected", "timeout", "cancelled"
    std::optional<std::uint64_t> timeout_secs;
};
struct ToolResultEvent {
    std::string request_id;
    std::string call_id;
    std::string name;
    bool success = false;
    std::string output;
    std::optional<std::string> error;
};

app::OrderedJson to_json(const StreamChunkEvent& e);
app::OrderedJson to_json(const StreamDoneEvent& e);
app::OrderedJson to_json(const StreamErrorEvent& e);
app::OrderedJson to_json(const ToolCallEvent& e);
app::OrderedJson to_json(const ToolPendingEvent& e);
app::OrderedJson to_json(const ToolRejectedEvent& e);
app::OrderedJson to_json(const ToolResultEvent& e);

// To the turn's sink; without one, broadcast to every listener of the page. A failed send is
// neither retried nor reported.
void emit_stream_chunk(TurnSink& sink, std::string_view request_id, std::string_view chunk);
void emit_stream_done(TurnSink& sink, std::string_view request_id);
void emit_stream_error(TurnSink& sink, std::string_view request_id, std::string_view error);
void emit_stream_chunk(std::string_view request_id, std::string_view chunk);
void emit_stream_done(std::string_view request_id);
void emit_stream_error(std::string_view request_id, std::string_view error);

using StreamClock = std::chrono::steady_clock;

// The batching of one turn, checked whenever text arrives (there is no timer): the whole pending
// text goes out as one chunk when `force` is set, when 384 characters or more wait, when nothing
// was sent yet in the turn, or when 32 ms or more have passed since the last send. Nothing pending
// sends nothing and leaves `last_send` alone. `now` is the monotonic present, given by tests.
void flush_pending_stream_chunk(TurnSink& sink, std::string_view request_id, std::string& pending,
                                std::optional<StreamClock::time_point>& last_send, bool force,
                                StreamClock::time_point now = StreamClock::now());
// The same, to the page.
void flush_pending_stream_chunk(std::string_view request_id, std::string& pending,
                                std::optional<StreamClock::time_point>& last_send, bool force,
                                StreamClock::time_point now = StreamClock::now());

// The text of a turn not yet sent to the page. While every piece of it came with its JSON string
// literal (llm::StreamOptions::on_quoted_text), `quoted` holds the inside of the literal of all of
// it, and its chunk is written from that instead of escaping the text again.
struct PendingStreamText {
    std::string text;
    std::string quoted;
    bool quoted_whole = true;
    // A piece without its literal.
    void add(std::string_view piece);
    // A piece with the inside of its literal as util::append_json_string writes it.
    void add(std::string_view piece, std::string_view piece_quoted);
};

// flush_pending_stream_chunk for pending text kept with its literal; the same events.
void flush_pending_stream_chunk(TurnSink& sink, std::string_view request_id, PendingStreamText& pending,
                                std::optional<StreamClock::time_point>& last_send, bool force,
                                StreamClock::time_point now = StreamClock::now());

// One piece of streamed text into the batching: `pending.add` and then the flush above, with the
// same events. A piece that finds nothing pending and is due on its own goes out as it is, not
// copied into the pending text first (a long piece, or the first of a turn). `quoted`, when
// given, is the inside of the piece's literal as PendingStreamText::add takes it.
void add_stream_piece(TurnSink& sink, std::string_view request_id, PendingStreamText& pending,
                      std::optional<StreamClock::time_point>& last_send, std::string_view piece,
                      std::optional<std::string_view> quoted,
                      StreamClock::time_point now = StreamClock::now());

inline constexpr std::size_t kStreamChunkMaxPendingChars = 384;
inline constexpr std::chrono::milliseconds kStreamChunkInterval{32};

}  // namespace engine
