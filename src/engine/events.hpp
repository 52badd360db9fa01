#pragma once
// The "chat-stream-" events of a turn's own steps and the batching of streamed answer text into
// "chat-stream-chunk" events. Each payload is a record declared once here: its JSON is written from
// the record's table (keys in table order, an absent value as null, except the approval reason,
// which is left out), and the page's type of it is generated from the same table (`kTurnEvents`).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/json.hpp"
#include "app/record.hpp"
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

constexpr auto record_fields(app::RecordTag<StreamChunkEvent>) {
    using R = StreamChunkEvent;
    return app::table<R>("StreamChunkEvent", app::field<&R::request_id>("request_id"), app::field<&R::chunk>("chunk"));
}
constexpr auto record_fields(app::RecordTag<StreamDoneEvent>) {
    using R = StreamDoneEvent;
    return app::table<R>("StreamDoneEvent", app::field<&R::request_id>("request_id"));
}
constexpr auto record_fields(app::RecordTag<StreamErrorEvent>) {
    using R = StreamErrorEvent;
    return app::table<R>("StreamErrorEvent", app::field<&R::request_id>("request_id"), app::field<&R::error>("error"));
}
constexpr auto record_fields(app::RecordTag<ToolCallEvent>) {
    using R = ToolCallEvent;
    return app::table<R>("ToolCallEvent", app::field<&R::request_id>("request_id"), app::field<&R::call_id>("call_id"),
                         app::field<&R::name>("name"), app::field<&R::arguments>("arguments"),
                         app::field<&R::requires_approval>("requires_approval"),
                         app::field<&R::approval_reason>("approval_reason").omit_empty());
}
constexpr auto record_fields(app::RecordTag<ToolPendingEvent>) {
    using R = ToolPendingEvent;
    return app::table<R>("ToolPendingEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::call_id>("call_id"));
}
constexpr auto record_fields(app::RecordTag<ToolRejectedEvent>) {
    using R = ToolRejectedEvent;
    return app::table<R>("ToolRejectedEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::call_id>("call_id"), app::field<&R::reason>("reason"),
                         app::field<&R::timeout_secs>("timeout_secs"));
}
constexpr auto record_fields(app::RecordTag<ToolResultEvent>) {
    using R = ToolResultEvent;
    return app::table<R>("ToolResultEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::call_id>("call_id"), app::field<&R::name>("name"),
                         app::field<&R::success>("success"), app::field<&R::output>("output"),
                         app::field<&R::error>("error"));
}

// An event's name with the record of its payload.
template <class E>
struct DeclaredEvent {
    using payload = E;
    std::string_view name;
};

// The turn's events whose payloads are declared records: the page's `EventTypes` is generated
// from this list.
inline constexpr auto kTurnEvents = std::tuple{
    DeclaredEvent<StreamChunkEvent>{"chat-stream-chunk"},
    DeclaredEvent<StreamDoneEvent>{"chat-stream-done"},
    DeclaredEvent<StreamErrorEvent>{"chat-stream-error"},
    DeclaredEvent<ToolCallEvent>{"chat-stream-tool-call"},
    DeclaredEvent<ToolPendingEvent>{"chat-stream-tool-pending"},
    DeclaredEvent<ToolRejectedEvent>{"chat-stream-tool-rejected"},
    DeclaredEvent<ToolResultEvent>{"chat-stream-tool-result"},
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

// The batching of one turn, checked whenever text arrives and before the stream waits for more
// (send_due_stream_chunk): the whole pending text goes out as one chunk when `force` is set, when
// 384 characters or more wait, when nothing was sent yet in the turn, or when 32 ms or more have
// passed since the last send. Nothing pending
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

// Called on the stream's thread before it waits for more (llm::StreamOptions::between_reads), so
// that text is never held past the interval when the model pauses: sends the pending text when
// it is due and gives how long the wait may last before it falls due; nothing when nothing waits.
std::optional<std::chrono::milliseconds> send_due_stream_chunk(TurnSink& sink, std::string_view request_id,
                                                               PendingStreamText& pending,
                                                               std::optional<StreamClock::time_point>& last_send,
                                                               StreamClock::time_point now = StreamClock::now());

inline constexpr std::size_t kStreamChunkMaxPendingChars = 384;
inline constexpr std::chrono::milliseconds kStreamChunkInterval{32};

}  // namespace engine
