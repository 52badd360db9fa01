// Streamed completions: the request raced against the watch, the event lines under the idle
// limit, and what each protocol makes of its data payloads.
#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>

#include "llm/delta_reader.hpp"
#include "llm/protocol.hpp"
#include "llm/sse.hpp"
#include "util/growing_text.hpp"
#include "util/text.hpp"

namespace llm {

using detail::HttpExchange;
using nlohmann::json;
using Next = SseLineParser::Next;

namespace {

json parse_payload(std::string_view payload) {
    return json::parse(payload, nullptr, /*allow_exceptions=*/false);
}

// The data of one event, for the protocol's handler. Every payload of these protocols is one JSON
// value (or "[DONE]"); an event whose data lines do not join into one is taken line by line, as
// servers that end each event with a single line break send one value per data line.
template <typename Handler>
Next read_event_data(const SseEvent& event, Handler& handler) {
    std::string_view data = event.data;
    if (!event.several_lines || data.find('\n') == std::string_view::npos || json::accept(data))
        return handler(data);
    while (!data.empty()) {
        std::size_t nl = data.find('\n');
        std::string_view line = util::trim(data.substr(0, nl));
        if (!line.empty() && handler(line) == Next::Stop) return Next::Stop;
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
    }
    return Next::Continue;
}

// A protocol's reading of the events of one stream, given the reader after each chunk of the body
// (and once after its end) to take the events it holds; Stop ends the reading.
class EventReading {
  public:
    virtual Next read(SseLineParser& events) = 0;
    // The body has ended, before the reader hears of it: a line held outside the reader goes back.
    virtual void before_end(SseLineParser&) {}

  protected:
    ~EventReading() = default;
};

// The events of each chunk to a protocol's handler of one payload (Next(std::string_view)), called
// directly, one chunk's events after the other.
template <typename Handler>
class PayloadReading final : public EventReading {
  public:
    explicit PayloadReading(Handler& handler) : handler_(handler) {}
    Next read(SseLineParser& events) override {
        while (std::optional<SseEvent> event = events.next()) {
            if (read_event_data(*event, handler_) == Next::Stop) {
                events.stop();
                return Next::Stop;
            }
        }
        return Next::Continue;
    }

  private:
    Handler& handler_;
};

// An OpenAI stream's events: most are whole text chunks shaped like the one before, and where the
// line reader stands at a line start they are read straight from the chunk in one pass (text
// decoded onto the answer, checked as UTF-8 on the way) and handed to `hand_out(at, quoted)`; the
// rest goes through the line reader to `handler`. Such an event that a chunk ends inside is carried
// to the next chunks the same way, and given back to the line reader where it turns out to be
// another.
template <typename Handler, typename HandOut>
class OpenAiReading final : public EventReading {
  public:
    OpenAiReading(Handler& handler, HandOut& hand_out, detail::OpenAiDeltaReader& deltas, std::string& text)
        : handler_(handler), hand_out_(hand_out), deltas_(deltas), text_(text) {}
    Next read(SseLineParser& events) override {
        if (deltas_.carrying()) {
            // The reader holds nothing and stands at the start of the chunk.
            const std::string_view piece = events.clean_rest();
            if (piece.empty()) return Next::Continue;
            util::reserve_growing(text_, piece.size() + 16);
            const std::size_t at = deltas_.carried_at();
            std::string_view quoted;
            std::size_t took = 0;
            switch (deltas_.continue_event_onto(piece, text_, quoted, took)) {
                case detail::OpenAiDeltaReader::Carry::Open:
                    events.took_line_start(took);
                    events.next();  // the chunk is read
                    return Next::Continue;
                case detail::OpenAiDeltaReader::Carry::Ended:
                    events.took_events(took);
                    if (text_.size() > at) hand_out_(at, quoted);
                    break;
                case detail::OpenAiDeltaReader::Carry::Failed:
                    events.hold_line_start(deltas_.carried_line());
                    break;
            }
        }
        for (;;) {
            // The text of the events left in the chunk is never longer than they are: room for it
            // is made once, not per event.
            // Only whole lines are offered: an event the chunk ends inside is left to the line
            // reader at once, not decoded first up to the chunk's end and then refused.
            const char* lines_end = nullptr;
            if (std::string_view rest = events.clean_rest(); !rest.empty()) {
                util::reserve_growing(text_, rest.size() + 16);
                if (const void* last_lf = ::memrchr(rest.data(), '\n', rest.size()))
                    lines_end = static_cast<const char*>(last_lf) + 1;
            }
            for (std::string_view rest; !(rest = events.clean_rest()).empty();) {
                if (lines_end == nullptr || rest.data() >= lines_end) {
                    // No line end from here on: an event that goes on in the next chunks.
                    if (deltas_.start_event_onto(rest, text_)) {
                        events.took_line_start(rest.size());
                        events.next();  // the chunk is read
                        return Next::Continue;
                    }
                    break;
                }
                rest = rest.substr(0, static_cast<std::size_t>(lines_end - rest.data()));
                const std::size_t at = text_.size();
                std::string_view quoted;
                const std::size_t took = deltas_.read_event_onto(rest, text_, quoted);
                if (took == 0) break;
                events.took_events(took);
                if (text_.size() > at) hand_out_(at, quoted);
            }
            std::optional<SseEvent> event = events.next();
            if (!event) return Next::Continue;
            if (read_event_data(*event, handler_) == Next::Stop) {
                events.stop();
                return Next::Stop;
            }
        }
    }

    void before_end(SseLineParser& events) override {
        if (!deltas_.carrying()) return;
        events.hold_line_start(deltas_.carried_line());
        deltas_.drop_carry(text_);
    }

  private:
    Handler& handler_;
    HandOut& hand_out_;
    detail::OpenAiDeltaReader& deltas_;
    std::string& text_;
};

// The body's event stream as the frame reads it: chunks in, each chunk's events to the protocol's
// reading, and at the end whether the body was cut inside an event.
class StreamBody {
  public:
    explicit StreamBody(EventReading& reading) : reading_(reading) {}
    // A chunk; false once the reading has stopped.
    bool chunk(std::string_view piece) {
        events_.read(piece);
        next_ = reading_.read(events_);
        return next_ == Next::Continue;
    }
    // The end of the body. A stream that stops inside a line was cut there. One that ends after a
    // whole line without the event's blank line is a gateway's way to end, and its event counts.
    bool end() {
        if (next_ != Next::Continue) return false;
        reading_.before_end(events_);
        const bool cut = events_.handed_out() && events_.inside_line();
        events_.end_of_body();
        next_ = reading_.read(events_);
        return cut;
    }
    bool stopped() const { return next_ == Next::Stop; }

  private:
    EventReading& reading_;
    SseLineParser events_;
    Next next_ = Next::Continue;
};

// The frame every streamed protocol shares: send raced against the watch, the status check, then
// the event lines, each chunk's events read by `reading` until it asks to stop or the body ends.
util::Status run_stream(const ResolvedEndpoint& endpoint, detail::PostRequest request, std::string_view label,
                        const CancelReceiver& cancel, const StreamOptions& options, EventReading& reading,
                        bool* cut_mid_event = nullptr) {
    if (cancel.get()) return stream_cancelled_error();
    auto client = VX_TRY(detail::client_for_scope(endpoint.proxy_scope));
    // The body's pieces go to the event reader where the client received them, from the first
    // (those that come with the headers included).
    StreamBody body(reading);
    // The round's bounds: what the server sent so far, and the clock from the request on.
    std::size_t received = 0;
    bool too_long = false;
    const auto round_end = std::chrono::steady_clock::now() + options.max_round_time;
    const HttpExchange::BodyReader read = [&](std::string_view piece) {
        received += piece.size();
        if (received > options.max_round_bytes) {
            too_long = true;
            return false;
        }
        return body.chunk(piece);
    };
    const auto round_too_long = [&] {
        return util::err(std::string(label) + " 流式响应过长（超过 " +
                         std::to_string(options.max_round_bytes >> 20) + " MB），已停止读取");
    };
    const auto round_too_slow = [&] {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.max_round_time).count();
        std::string span = seconds % 60 == 0 && seconds > 0 ? std::to_string(seconds / 60) + " 分钟"
                                                            : std::to_string(seconds) + " 秒";
        return util::timed_out(std::string(label) + " 流式响应超时（超过 " + span + "仍未结束）");
    };
    HttpExchange exchange(client, std::move(request));
    exchange.stream_body_to(read);
    switch (exchange.send(cancel)) {
        case HttpExchange::Sent::Cancelled:
            return stream_cancelled_error();
        case HttpExchange::Sent::Failed:
            return util::err("请求 " + std::string(label) + " API 失败: " + exchange.failure());
        case HttpExchange::Sent::Headers:
            break;
    }
    if (auto status = detail::check_response_status(exchange, label); !status) return status;
    // The idle limit counts from the last piece: a wait cut short for `between_reads` goes on
    // with what is left of it.
    auto idle_end = std::chrono::steady_clock::now() + options.idle_timeout;
    for (;;) {
        if (cancel.get()) return stream_cancelled_error();
        if (too_long) return round_too_long();
        const std::optional<std::chrono::milliseconds> quiet =
            options.between_reads ? options.between_reads() : std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= round_end) return round_too_slow();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(round_end - now);
        const auto idle_left = std::chrono::ceil<std::chrono::milliseconds>(idle_end - now);
        const bool round_limits_wait = left < idle_left;
        auto wait = round_limits_wait ? left : idle_left;
        const bool quiet_limits_wait = quiet && *quiet < wait;
        if (quiet_limits_wait) wait = std::max(*quiet, std::chrono::milliseconds(1));
        switch (exchange.next_pieces(read, cancel, wait)) {
            case HttpExchange::Read::Cancelled:
                return stream_cancelled_error();
            case HttpExchange::Read::TimedOut: {
                if (quiet_limits_wait) break;
                if (round_limits_wait) return round_too_slow();
                auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count();
                return util::timed_out(std::string(label) + " 流式响应超时（" + std::to_string(seconds) +
                                       "秒内无数据）");
            }
            case HttpExchange::Read::Failed:
                return util::err("读取 " + std::string(label) + " 流失败: " + exchange.failure());
            case HttpExchange::Read::End: {
                const bool cut = body.end();
                if (cut_mid_event) *cut_mid_event = cut;
                return {};
            }
            case HttpExchange::Read::Chunk:
                idle_end = std::chrono::steady_clock::now() + options.idle_timeout;
                if (too_long) return round_too_long();
                if (body.stopped()) return {};
                break;
        }
    }
}

// Where a protocol's events come from: the body of its request (run_stream), or chunks given by a
// test; gives the frame's status and whether the body was cut inside an event.
using BodySource = std::function<util::Status(EventReading& reading, bool* cut_mid_event)>;

BodySource chunks_source(const std::vector<std::string_view>& chunks) {
    return [&chunks](EventReading& reading, bool* cut_mid_event) -> util::Status {
        StreamBody body(reading);
        for (std::string_view piece : chunks)
            if (!body.chunk(piece)) return {};
        const bool cut = body.end();
        if (cut_mid_event) *cut_mid_event = cut;
        return {};
    };
}

// `why_empty` names what the provider gave as the reason for an empty answer (a refusal, a block
// or a finish reason), appended to the empty-answer text when there is one.
util::Result<StreamResult> finish(StreamResult result, std::string_view label, const StreamOptions& options,
                                  const std::string& why_empty = {}) {
    if (options.text) {
        result.content = std::move(*options.text);
        options.text->clear();
    }
    if (result.content.empty() && result.tool_calls.empty()) {
        std::string text = std::string(label) + " 流式返回了空内容";
        if (!why_empty.empty()) text += ": " + why_empty;
        return util::err(text);
    }
    return result;
}

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json* path(const json& root, std::initializer_list<const char*> keys) {
    const json* at = &root;
    for (const char* k : keys)
        if (!(at = member(*at, k))) return nullptr;
    return at;
}

const std::string* string_at(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A non-negative integer "index", else nothing: events that need one and lack it are ignored.
std::optional<std::uint64_t> index_of(const json& event) {
    return detail::count_at(event, "index");
}

bool has_tools(const ToolDefinitions& tools) {
    return tools && !tools->empty();
}

// The request's body with the tools, when there are any, under "tools", and the members written
// apart from it.
std::string body_with_tools(const json& body, const ToolDefinitions& tools, const StreamOptions& options,
                            std::vector<detail::WrittenMember> added = {}) {
    std::string written_here;
    if (has_tools(tools)) {
        if (!options.written_tools) written_here = write_tools(*tools);
        added.push_back({"tools", options.written_tools ? *options.written_tools : written_here});
    }
    return added.empty() ? detail::write_body(body) : detail::write_body_with(body, std::move(added));
}

// A provider that reports an error inside the stream has not finished its answer: the call fails
// instead of returning what arrived before as if it were complete.
struct StreamErrorEvent {
    std::optional<std::string> text;
    // The error object's message (or the object itself), cut like an error body.
    void record(std::string_view label, const json& error) {
        const std::string* message = string_at(error, "message");
        std::string detail = message ? *message : detail::write_body(error);
        text = std::string(label) + " 流式响应返回错误: " + truncate_error_body(detail);
    }
};

}  // namespace

std::string write_tools(const std::vector<json>& tools) {
    return detail::write_list(tools);
}

void merge_openai_tool_call_delta(OpenAiToolCallAccumulator& accumulator, const json& fragment) {
    std::uint64_t key = detail::count_at(fragment, "index").value_or(0);
    auto& entry = accumulator.entries[key];
    // Some compatible servers repeat "id" and "name" as empty strings in continuation pieces:
    // only a non-empty value names the call.
    if (const std::string* id = string_at(fragment, "id"); id && !id->empty()) entry.id = *id;
    if (const json* function = member(fragment, "function")) {
        if (const std::string* name = string_at(*function, "name"); name && !name->empty())
            entry.name = *name;
        if (const std::string* args = string_at(*function, "arguments")) entry.arguments += *args;
    }
}

std::vector<ToolCall> finalize_openai_tool_calls(OpenAiToolCallAccumulator accumulator) {
    std::vector<ToolCall> calls;
    calls.reserve(accumulator.entries.size());
    for (auto& [index, e] : accumulator.entries)
        calls.push_back(ToolCall{std::move(e.id), std::move(e.name), std::move(e.arguments)});
    return calls;
}

namespace {

// The events of an OpenAI chat-completions stream into its answer.
util::Result<StreamResult> read_openai_stream(const BodySource& source, const TextCallback& on_text,
                                              const StreamOptions& options) {
    StreamResult result;
    std::string& text_so_far = options.text ? *options.text : result.content;
    OpenAiToolCallAccumulator calls;
    StreamErrorEvent error;
    std::string refusal, finish_reason;
    std::string piece;
    detail::OpenAiDeltaReader deltas;
    bool done = false, cut = false;
    // A piece of text decoded onto the end of the answer from `at` on, to the caller.
    auto hand_out = [&](std::size_t at, std::string_view quoted) {
        if (options.on_quoted_text && !quoted.empty()) {
            options.on_quoted_text(std::string_view(text_so_far).substr(at), quoted);
        } else {
            piece.assign(text_so_far, at);
            on_text(piece);
        }
    };
    auto handler = [&](std::string_view payload) {
        if (payload == "[DONE]") {
            done = true;
            return Next::Stop;
        }
        std::string_view quoted;
        // The text is decoded straight onto the end of the answer (it is never longer than the
        // payload), not into a piece of its own that is then copied there.
        const std::size_t at = text_so_far.size();
        util::reserve_growing(text_so_far, payload.size() + 16);
        switch (deltas.read_onto(payload, text_so_far, quoted)) {
            case detail::DeltaRead::Text:
                hand_out(at, quoted);
                return Next::Continue;
            case detail::DeltaRead::Nothing:
                return Next::Continue;
            case detail::DeltaRead::FullParse:
                break;
        }
        json event = parse_payload(payload);
        if (event.is_discarded()) return Next::Continue;
        if (const json* e = member(event, "error"); e && !e->is_null()) {
            error.record("OpenAI", *e);
            return Next::Stop;
        }
        if (const json* usage = member(event, "usage")) {
            if (auto n = detail::count_at(*usage, "prompt_tokens");
                n || (n = detail::count_at(*usage, "input_tokens")))
                result.prompt_tokens = n;
            if (auto n = detail::count_at(*usage, "completion_tokens");
                n || (n = detail::count_at(*usage, "output_tokens")))
                result.completion_tokens = n;
        }
        const json* choices = member(event, "choices");
        if (!choices || !choices->is_array() || choices->empty()) return Next::Continue;
        if (const std::string* reason = string_at((*choices)[0], "finish_reason")) finish_reason = *reason;
        const json* delta = member((*choices)[0], "delta");
        if (!delta) return Next::Continue;
        if (const std::string* text = string_at(*delta, "content"); text && !text->empty()) {
            util::append_growing(text_so_far, *text);
            on_text(*text);
        }
        if (const std::string* text = string_at(*delta, "refusal")) refusal += *text;
        if (const json* fragments = member(*delta, "tool_calls"); fragments && fragments->is_array())
            for (const json& fragment : *fragments) merge_openai_tool_call_delta(calls, fragment);
        return Next::Continue;
    };
    OpenAiReading reading(handler, hand_out, deltas, text_so_far);
    util::Status status = source(reading, &cut);
    // A round that ends early (stopped, timed out, a failed read) keeps the text handed out: an
    // event still carried when it ended was never handed out.
    deltas.drop_carry(text_so_far);
    VX_TRY(std::move(status));
    if (error.text) return util::err(*error.text);
    if (cut && !done && finish_reason.empty()) return util::err(std::string(kStreamCutText));
    result.tool_calls = finalize_openai_tool_calls(std::move(calls));
    std::string why_empty;
    if (!refusal.empty())
        why_empty = "模型拒绝回答: " + truncate_error_body(refusal);
    else if (!finish_reason.empty() && finish_reason != "stop")
        why_empty = "finish_reason: " + finish_reason;
    return finish(std::move(result), "OpenAI", options, why_empty);
}

}  // namespace

util::Result<StreamResult> call_openai_stream(const ResolvedEndpoint& endpoint,
                                              const std::vector<ChatMessage>& messages,
                                              const TextCallback& on_text, const CancelReceiver& cancel,
                                              const ToolDefinitions& tools, const StreamOptions& options) {
    if (cancel.get()) return stream_cancelled_error();
    // The service reports usage in a last chunk (with empty "choices") only when asked to.
    json body = {
        {"model", endpoint.model_id}, {"stream", true}, {"stream_options", {{"include_usage", true}}}};
    const std::string written_messages = detail::write_openai_messages(messages);
    ResolvedEndpoint chat = endpoint;
    chat.protocol = ApiProtocol::OpenAI;
    return read_openai_stream(
        [&](EventReading& reading, bool* cut) {
            return run_stream(chat,
                              detail::openai_request(
                                  chat, body_with_tools(body, tools, options, {{"messages", written_messages}})),
                              "OpenAI", cancel, options, reading, cut);
        },
        on_text, options);
}

namespace {

// The events of a Gemini stream into its answer; the error texts hide `api_key`.
util::Result<StreamResult> read_gemini_stream(const BodySource& source, const std::vector<ChatMessage>& messages,
                                              std::string_view api_key, const TextCallback& on_text,
                                              const StreamOptions& options) {
    StreamResult result;
    std::string& text_so_far = options.text ? *options.text : result.content;
    // Ids are numbered per call. A conversation that spans several rounds must still pair every
    // result with its own call, so the ids of earlier rounds are skipped (see below).
    std::uint32_t counter = 0;
    std::set<std::string> taken;
    for (const auto& m : messages)
        if (m.tool_calls)
            for (const auto& c : *m.tool_calls) taken.insert(c.id);
    StreamErrorEvent error;
    std::string block_reason, block_message, finish_reason;
    bool cut = false;
    auto handler = [&](std::string_view payload) {
        json event = parse_payload(payload);
        if (event.is_discarded()) return Next::Continue;
        if (const json* e = member(event, "error"); e && !e->is_null()) {
            error.record("Gemini", *e);
            return Next::Stop;
        }
        if (const json* usage = member(event, "usageMetadata")) {
            if (auto n = detail::count_at(*usage, "promptTokenCount")) result.prompt_tokens = n;
            if (auto n = detail::gemini_output_tokens(*usage)) result.completion_tokens = n;
        }
        if (const json* feedback = member(event, "promptFeedback")) {
            if (const std::string* reason = string_at(*feedback, "blockReason")) {
                block_reason = *reason;
                const std::string* message = string_at(*feedback, "blockReasonMessage");
                block_message = message ? *message : std::string();
            }
        }
        const json* candidates = member(event, "candidates");
        if (!candidates || !candidates->is_array() || candidates->empty()) return Next::Continue;
        if (const std::string* reason = string_at((*candidates)[0], "finishReason")) finish_reason = *reason;
        const json* parts = path((*candidates)[0], {"content", "parts"});
        if (!parts || !parts->is_array()) return Next::Continue;
        for (const json& part : *parts) {
            if (const std::string* text = string_at(part, "text"); text && !text->empty()) {
                util::append_growing(text_so_far, *text);
                on_text(*text);
            }
            if (const json* call = member(part, "functionCall")) {
                const std::string* name = string_at(*call, "name");
                const json* args = member(*call, "args");
                std::string id;
                do id = "gemini-tc-" + std::to_string(++counter);
                while (taken.count(id));
                ToolCall tool_call{std::move(id), name ? *name : std::string(),
                                   args ? detail::write_body(*args) : std::string("{}")};
                // The signature travels beside the call in its part and must come back with it.
                if (const std::string* signature = string_at(part, "thoughtSignature"))
                    tool_call.thought_signature = *signature;
                result.tool_calls.push_back(std::move(tool_call));
            }
        }
        return Next::Continue;
    };
    PayloadReading reading(handler);
    auto status = source(reading, &cut);
    if (!status && status.kind() != util::ErrorKind::Failed) return status.take_error();
    if (!status) return util::err(detail::redact_gemini_error(status.error(), api_key));
    if (error.text) return util::err(detail::redact_gemini_error(*error.text, api_key, false));
    if (cut && finish_reason.empty()) return util::err(std::string(kStreamCutText));
    std::string why_empty;
    if (!block_reason.empty()) {
        why_empty = "请求被拦截 (blockReason: " + block_reason + ")";
        if (!block_message.empty()) why_empty += " " + truncate_error_body(block_message);
    } else if (!finish_reason.empty() && finish_reason != "STOP") {
        why_empty = "回答被终止 (finishReason: " + finish_reason + ")";
    }
    return finish(std::move(result), "Gemini", options, why_empty);
}

}  // namespace

util::Result<StreamResult> call_gemini_stream(const ResolvedEndpoint& endpoint,
                                              const std::vector<ChatMessage>& messages,
                                              const TextCallback& on_text, const CancelReceiver& cancel,
                                              const ToolDefinitions& tools, const StreamOptions& options) {
    if (cancel.get()) return stream_cancelled_error();
    json body = VX_TRY(detail::gemini_body(messages));
    return read_gemini_stream(
        [&](EventReading& reading, bool* cut) {
            return run_stream(endpoint,
                              detail::gemini_request(endpoint, "streamGenerateContent?alt=sse&",
                                                     body_with_tools(body, tools, options)),
                              "Gemini", cancel, options, reading, cut);
        },
        messages, endpoint.api_key, on_text, options);
}

namespace {

// The events of an Anthropic stream into its answer.
util::Result<StreamResult> read_anthropic_stream(const BodySource& source, const TextCallback& on_text,
                                                 const StreamOptions& options) {
    struct PendingToolUse {
        std::string id, name, input_json;
        std::optional<json> start_input;
    };
    StreamResult result;
    detail::AnthropicUsage usage;
    std::string& text_so_far = options.text ? *options.text : result.content;
    StreamErrorEvent error;
    std::map<std::uint64_t, PendingToolUse> open;
    auto finalize_tool_arguments = [](const std::optional<json>& start_input, const std::string& input_json) {
        std::string_view joined = util::trim(input_json);
        if (!joined.empty()) return std::string(joined);
        if (start_input) return detail::write_body(*start_input);
        return std::string("{}");
    };
    auto close_block = [&](std::uint64_t index) {
        auto it = open.find(index);
        if (it == open.end()) return;
        PendingToolUse& p = it->second;
        result.tool_calls.push_back(ToolCall{std::move(p.id), std::move(p.name),
                                             finalize_tool_arguments(p.start_input, p.input_json)});
        open.erase(it);
    };
    std::string piece;
    bool stopped = false, cut = false;
    auto handler = [&](std::string_view payload) {
        switch (detail::read_anthropic_text_delta(payload, piece)) {
            case detail::DeltaRead::Text:
                util::append_growing(text_so_far, piece);
                on_text(piece);
                return Next::Continue;
            case detail::DeltaRead::Nothing:
                return Next::Continue;
            case detail::DeltaRead::FullParse:
                break;
        }
        json event = parse_payload(payload);
        if (event.is_discarded()) return Next::Continue;
        const std::string* type_text = string_at(event, "type");
        std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
        if (type == "message_start") {
            if (const json* counts = path(event, {"message", "usage"})) usage.take(*counts);
        } else if (type == "content_block_start") {
            auto index = index_of(event);
            const json* block = member(event, "content_block");
            if (!index || !block) return Next::Continue;
            const std::string* block_type = string_at(*block, "type");
            if (!block_type || *block_type != "tool_use") return Next::Continue;
            PendingToolUse& p = open[*index];
            if (const std::string* id = string_at(*block, "id"); id && !util::trim(*id).empty())
                p.id = std::string(util::trim(*id));
            if (const std::string* name = string_at(*block, "name"); name && !util::trim(*name).empty())
                p.name = std::string(util::trim(*name));
            const json* input = member(*block, "input");
            p.start_input = input && !input->is_null() ? std::optional<json>(*input) : std::nullopt;
        } else if (type == "content_block_delta") {
            const json* delta = member(event, "delta");
            if (!delta) return Next::Continue;
            const std::string* delta_type = string_at(*delta, "type");
            if (!delta_type) return Next::Continue;
            if (*delta_type == "text_delta") {
                if (const std::string* text = string_at(*delta, "text"); text && !text->empty()) {
                    util::append_growing(text_so_far, *text);
                    on_text(*text);
                }
            } else if (*delta_type == "input_json_delta") {
                const std::string* fragment = string_at(*delta, "partial_json");
                auto index = index_of(event);
                if (fragment && index) open[*index].input_json += *fragment;
            }
        } else if (type == "content_block_stop") {
            if (auto index = index_of(event)) close_block(*index);
        } else if (type == "message_delta") {
            // Counts here replace those of "message_start", never add to them.
            if (const json* counts = member(event, "usage")) usage.take(*counts);
        } else if (type == "message_stop") {
            while (!open.empty()) close_block(open.begin()->first);
            stopped = true;
            return Next::Stop;
        } else if (type == "error") {
            const json* e = member(event, "error");
            error.record("Anthropic", e ? *e : event);
            return Next::Stop;
        }
        return Next::Continue;
    };
    PayloadReading reading(handler);
    VX_TRY(source(reading, &cut));
    if (error.text) return util::err(*error.text);
    if (cut && !stopped) return util::err(std::string(kStreamCutText));
    result.prompt_tokens = usage.prompt_tokens();
    result.completion_tokens = usage.output;
    return finish(std::move(result), "Anthropic", options);
}

}  // namespace

util::Result<StreamResult> call_anthropic_stream(const ResolvedEndpoint& endpoint,
                                                 const std::vector<ChatMessage>& messages,
                                                 const ToolDefinitions& tools, const TextCallback& on_text,
                                                 const CancelReceiver& cancel, const StreamOptions& options) {
    if (cancel.get()) return stream_cancelled_error();
    json body = VX_TRY(detail::anthropic_body(endpoint, messages, /*streamed=*/true));
    return read_anthropic_stream(
        [&](EventReading& reading, bool* cut) {
            return run_stream(endpoint, detail::anthropic_request(endpoint, body_with_tools(body, tools, options)),
                              "Anthropic", cancel, options, reading, cut);
        },
        on_text, options);
}

util::Result<StreamResult> detail::read_stream_chunks(ApiProtocol protocol, const std::vector<std::string_view>& chunks,
                                                      const std::vector<ChatMessage>& messages,
                                                      const TextCallback& on_text, const StreamOptions& options) {
    const BodySource source = chunks_source(chunks);
    switch (protocol) {
        case ApiProtocol::Anthropic:
            return read_anthropic_stream(source, on_text, options);
        case ApiProtocol::Gemini:
            return read_gemini_stream(source, messages, {}, on_text, options);
        case ApiProtocol::OpenAI:
        case ApiProtocol::OpenAIResponse:
            break;
    }
    return read_openai_stream(source, on_text, options);
}

util::Result<StreamResult> call_llm_stream(const ResolvedEndpoint& endpoint,
                                           const std::vector<ChatMessage>& messages,
                                           const TextCallback& on_text, const CancelReceiver& cancel,
                                           const ToolDefinitions& tools, const StreamOptions& options) {
    switch (endpoint.protocol) {
        case ApiProtocol::Anthropic:
            return call_anthropic_stream(endpoint, messages, tools, on_text, cancel, options);
        case ApiProtocol::Gemini:
            return call_gemini_stream(endpoint, messages, on_text, cancel, tools, options);
        case ApiProtocol::OpenAI:
            return call_openai_stream(endpoint, messages, on_text, cancel, tools, options);
        case ApiProtocol::OpenAIResponse:
            break;
    }
    // The Responses protocol is not streamed: one request raced against the watch, the whole answer
    // handed to the callback in one piece. Tools are not sent on this path.
    if (cancel.get()) return stream_cancelled_error();
    auto answer = VX_TRY(detail::call_openai_cancellable(endpoint, messages, cancel));
    on_text(answer.content);
    return StreamResult{std::move(answer.content), {}, answer.prompt_tokens, answer.completion_tokens};
}

}  // namespace llm
