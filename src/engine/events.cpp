#include "engine/events.hpp"

#include "app/events.hpp"

namespace engine {

namespace {
template <class T>
app::OrderedJson or_null(const std::optional<T>& v) {
    return v ? app::OrderedJson(*v) : app::OrderedJson(nullptr);
}

// Whether `text` holds at least `n` code points, counting only when the byte length leaves it open.
// The streamed text is valid UTF-8 (it comes out of decoded JSON), so the code points are the bytes
// that are not continuation bytes; this loop is cheap enough to run on every piece of a stream.
bool has_at_least_chars(std::string_view text, std::size_t n) {
    if (text.size() < n) return false;
    if (text.size() >= n * 4) return true;
    std::size_t count = 0;
    for (unsigned char b : text) count += (b & 0xC0) != 0x80;
    return count >= n;
}
}  // namespace

app::OrderedJson to_json(const StreamChunkEvent& e) {
    app::OrderedJson out;
    out["request_id"] = e.request_id;
    out["chunk"] = e.chunk;
    return out;
}

app::OrderedJson to_json(const StreamDoneEvent& e) {
    app::OrderedJson out;
    out["request_id"] = e.request_id;
    return out;
}

app::OrderedJson to_json(const StreamErrorEvent& e) {
    app::OrderedJson out;
    out["request_id"] = e.request_id;
    out["error"] = e.error;
    return out;
}

app::OrderedJson to_json(const ToolCallEvent& e) {
    app::OrderedJson out;
    out["request_id"] = e.request_id;
    out["call_id"] = e.call_id;
    out["name"] = e.name;
    out["arguments"] = e.arguments;
    out["requires_approval"] = e.requires_approval;
    if (e.approval_reason) out["approval_reason"] = *e.approval_reason;
    return out;
}

app::OrderedJson to_json(const ToolPendingEvent& e) {
    app::OrderedJson out;
    out["request_id"] = e.request_id;
    out["call_id"] = e.call_id;
    return out;
}

app::OrderedJson to_json(const ToolRejectedEvent& e) {
    app::OrderedJson out;
    out["request_id"] = e.request_id;
    out["call_id"] = e.call_id;
    out["reason"] = e.reason;
    out["timeout_secs"] = or_null(e.timeout_secs);
    return out;
}

app::OrderedJson to_json(const ToolResultEvent& e) {
    app::OrderedJson out;
    out["request_id"] = e.request_id;
    out["call_id"] = e.call_id;
    out["name"] = e.name;
    out["success"] = e.success;
    out["output"] = e.output;
    out["error"] = or_null(e.error);
    return out;
}

void emit_stream_chunk(std::string_view request_id, std::string_view chunk) {
    app::emit("chat-stream-chunk", to_json(StreamChunkEvent{std::string(request_id), std::string(chunk)}));
}

void emit_stream_done(std::string_view request_id) {
    app::emit("chat-stream-done", to_json(StreamDoneEvent{std::string(request_id)}));
}

void emit_stream_error(std::string_view request_id, std::string_view error) {
    app::emit("chat-stream-error", to_json(StreamErrorEvent{std::string(request_id), std::string(error)}));
}

void flush_pending_stream_chunk(std::string_view request_id, std::string& pending,
                                std::optional<StreamClock::time_point>& last_send, bool force,
                                StreamClock::time_point now) {
    if (pending.empty()) return;
    if (!force && last_send && now - *last_send < kStreamChunkInterval &&
        !has_at_least_chars(pending, kStreamChunkMaxPendingChars))
        return;
    std::string chunk = std::move(pending);
    pending.clear();
    emit_stream_chunk(request_id, chunk);
    last_send = now;
}

}  // namespace engine
