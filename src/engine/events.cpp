#include "engine/events.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json_string.hpp"
#include "util/text.hpp"

namespace engine {

namespace {
// Whether `text` holds at least `n` code points, counting only when the byte length leaves it open.
// The streamed text is valid UTF-8 (it comes out of decoded JSON), so the code points are the bytes
// that are not continuation bytes, counted sixteen at a time with SSE2 (part of every x86-64), then
// eight: the check runs on every piece of a stream, over all the text still pending.
bool has_at_least_chars(std::string_view text, std::size_t n) {
    if (text.size() < n) return false;
    if (text.size() >= n * 4) return true;
    std::size_t continuation = 0, i = 0;
#if defined(__SSE2__)
    // A continuation byte is 0b10xxxxxx: as a signed byte, below -64 (0xC0). Each lane counts its
    // own (a match is -1, subtracted), summed before a lane could pass 255.
    const __m128i below = _mm_set1_epi8(static_cast<char>(0xC0));
    while (i + 16 <= text.size()) {
        __m128i lanes = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= text.size(); ++k, i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(x, below));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        continuation += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        continuation += static_cast<std::size_t>(
            (((w & ~(w << 1)) >> 7) & 0x0101010101010101ull) * 0x0101010101010101ull >> 56);
    }
    for (; i < text.size(); ++i) continuation += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    return text.size() - continuation >= n;
}
}  // namespace

app::OrderedJson to_json(const StreamChunkEvent& e) {
    return app::to_answer_json(e);
}

app::OrderedJson to_json(const StreamDoneEvent& e) {
    return app::to_answer_json(e);
}

app::OrderedJson to_json(const StreamErrorEvent& e) {
    return app::to_answer_json(e);
}

app::OrderedJson to_json(const ToolCallEvent& e) {
    return app::to_answer_json(e);
}

app::OrderedJson to_json(const ToolPendingEvent& e) {
    return app::to_answer_json(e);
}

app::OrderedJson to_json(const ToolRejectedEvent& e) {
    return app::to_answer_json(e);
}

app::OrderedJson to_json(const ToolResultEvent& e) {
    return app::to_answer_json(e);
}

// The chunk's payload is written by hand below (from the text, or around its literal): its table
// must stay the two keys written there.
constexpr bool chunk_table_is_written_by_hand() {
    constexpr auto t = app::table_of<StreamChunkEvent>();
    return std::tuple_size_v<decltype(t.fields)> == 2 && std::get<0>(t.fields).key == "request_id" &&
           std::get<1>(t.fields).key == "chunk";
}
static_assert(chunk_table_is_written_by_hand(),
              "StreamChunkEvent changed: change the hand-written chunk payloads with it");

void emit_stream_chunk(TurnSink& sink, std::string_view request_id, std::string_view chunk) {
    // The payload is written straight from the text, as to_json(StreamChunkEvent) would be; text
    // that is not UTF-8 takes the tree, which replaces its bad bytes on the way out.
    const std::optional<std::size_t> quoted = util::json_string_size_if_utf8(chunk);
    if (!quoted || !util::is_valid_utf8(request_id)) {
        sink.event("chat-stream-chunk",
                   to_json(StreamChunkEvent{std::string(request_id), std::string(chunk)}));
        return;
    }
    std::string payload;
    payload.reserve(*quoted + request_id.size() + 48);
    payload += "{\"request_id\":";
    util::append_json_string(payload, request_id);
    payload += ",\"chunk\":";
    util::append_json_string(payload, chunk, *quoted);
    payload += '}';
    sink.event_text("chat-stream-chunk", std::move(payload));
}

namespace {

// The chunk event of text whose literal's inside is `quoted`, written around it.
void emit_quoted_stream_chunk(TurnSink& sink, std::string_view request_id, std::string_view chunk,
                              std::string_view quoted) {
    if (!util::is_valid_utf8(request_id)) {
        emit_stream_chunk(sink, request_id, chunk);
        return;
    }
    std::string payload;
    payload.reserve(quoted.size() + request_id.size() + 48);
    payload += "{\"request_id\":";
    util::append_json_string(payload, request_id);
    payload += ",\"chunk\":\"";
    payload += quoted;
    payload += "\"}";
    sink.event_text("chat-stream-chunk", std::move(payload));
}

bool chunk_due(std::string_view pending, const std::optional<StreamClock::time_point>& last_send, bool force,
               StreamClock::time_point now) {
    return force || !last_send || now - *last_send >= kStreamChunkInterval ||
           has_at_least_chars(pending, kStreamChunkMaxPendingChars);
}

}  // namespace

void PendingStreamText::add(std::string_view piece) {
    text += piece;
    quoted_whole = false;
}

void PendingStreamText::add(std::string_view piece, std::string_view piece_quoted) {
    text += piece;
    if (quoted_whole) quoted += piece_quoted;
}

void flush_pending_stream_chunk(TurnSink& sink, std::string_view request_id, PendingStreamText& pending,
                                std::optional<StreamClock::time_point>& last_send, bool force,
                                StreamClock::time_point now) {
    if (pending.text.empty() || !chunk_due(pending.text, last_send, force, now)) return;
    if (pending.quoted_whole) {
        emit_quoted_stream_chunk(sink, request_id, pending.text, pending.quoted);
    } else {
        emit_stream_chunk(sink, request_id, pending.text);
    }
    // The buffers are kept for the next pieces, unless one long piece made them large.
    constexpr std::size_t kKeptCapacity = 256 * 1024;
    if (pending.text.capacity() > kKeptCapacity) std::string().swap(pending.text);
    if (pending.quoted.capacity() > kKeptCapacity) std::string().swap(pending.quoted);
    pending.text.clear();
    pending.quoted.clear();
    pending.quoted_whole = true;
    last_send = now;
}

void add_stream_piece(TurnSink& sink, std::string_view request_id, PendingStreamText& pending,
                      std::optional<StreamClock::time_point>& last_send, std::string_view piece,
                      std::optional<std::string_view> quoted, StreamClock::time_point now) {
    if (pending.text.empty() && !piece.empty() && chunk_due(piece, last_send, false, now)) {
        // What the flush would send after the add: the piece alone, from its literal when it has one.
        if (quoted) {
            emit_quoted_stream_chunk(sink, request_id, piece, *quoted);
        } else {
            emit_stream_chunk(sink, request_id, piece);
        }
        last_send = now;
        return;
    }
    if (quoted) {
        pending.add(piece, *quoted);
    } else {
        pending.add(piece);
    }
    flush_pending_stream_chunk(sink, request_id, pending, last_send, false, now);
}

std::optional<std::chrono::milliseconds> send_due_stream_chunk(TurnSink& sink, std::string_view request_id,
                                                               PendingStreamText& pending,
                                                               std::optional<StreamClock::time_point>& last_send,
                                                               StreamClock::time_point now) {
    flush_pending_stream_chunk(sink, request_id, pending, last_send, false, now);
    if (pending.text.empty() || !last_send) return std::nullopt;
    // Rounded up: a wait that ends before the text is due would only come back to wait again.
    return std::chrono::ceil<std::chrono::milliseconds>(*last_send + kStreamChunkInterval - now);
}

void emit_stream_done(TurnSink& sink, std::string_view request_id) {
    sink.event("chat-stream-done", to_json(StreamDoneEvent{std::string(request_id)}));
}

void emit_stream_error(TurnSink& sink, std::string_view request_id, std::string_view error) {
    sink.event("chat-stream-error", to_json(StreamErrorEvent{std::string(request_id), std::string(error)}));
}

void emit_stream_chunk(std::string_view request_id, std::string_view chunk) {
    emit_stream_chunk(page_sink(), request_id, chunk);
}

void emit_stream_done(std::string_view request_id) {
    emit_stream_done(page_sink(), request_id);
}

void emit_stream_error(std::string_view request_id, std::string_view error) {
    emit_stream_error(page_sink(), request_id, error);
}

void flush_pending_stream_chunk(std::string_view request_id, std::string& pending,
                                std::optional<StreamClock::time_point>& last_send, bool force,
                                StreamClock::time_point now) {
    flush_pending_stream_chunk(page_sink(), request_id, pending, last_send, force, now);
}

void flush_pending_stream_chunk(TurnSink& sink, std::string_view request_id, std::string& pending,
                                std::optional<StreamClock::time_point>& last_send, bool force,
                                StreamClock::time_point now) {
    if (pending.empty() || !chunk_due(pending, last_send, force, now)) return;
    std::string chunk = std::move(pending);
    pending.clear();
    emit_stream_chunk(sink, request_id, chunk);
    last_send = now;
}

}  // namespace engine
