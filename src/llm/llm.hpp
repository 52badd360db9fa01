#pragma once
// The model client: the provider-neutral conversation, role resolution, one-shot and streamed
// completions over the four wire protocols (OpenAI chat completions, OpenAI Responses, Anthropic
// Messages, Gemini generate-content), and the cancellation watch that a streamed call reads.
//
// Every call here blocks its caller: one-shot calls run on the calling thread, and a streamed
// call is meant to run on the pool for blocking work. Nothing is logged, cached or retried; every
// failure is an error text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/types.hpp"
#include "util/result.hpp"

namespace llm {

using config::types::ApiProtocol;
using HeaderMap = std::map<std::string, std::string>;

// ---- conversation ------------------------------------------------------------------------------

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text exactly as the model produced it
    // Gemini's opaque "thoughtSignature" of the call's part, sent back unchanged with the call in
    // every later request of the turn; absent for other protocols and calls without one.
    std::optional<std::string> thought_signature = std::nullopt;
    bool operator==(const ToolCall&) const = default;
};

// {"id","name","arguments"} in this order, all strings.
nlohmann::ordered_json tool_call_to_json(const ToolCall& call);

struct ChatMessage {
    std::string role;  // "system", "user", "assistant", "tool" (not validated)
    std::string content;
    std::optional<std::vector<ToolCall>> tool_calls;  // presence selects the tool-call form
    std::optional<std::string> tool_call_id;          // on "tool" messages

    static ChatMessage user(std::string text);
    static ChatMessage system(std::string text);
    static ChatMessage assistant(std::string text);
    // An empty list is discarded: the result is then a plain assistant message.
    static ChatMessage assistant_with_tool_calls(std::string text, std::vector<ToolCall> calls);
    bool operator==(const ChatMessage&) const = default;
};

// One object per message, in order, for "messages" of chat completions.
std::vector<nlohmann::json> messages_to_openai(const std::vector<ChatMessage>& messages);

// The "input" items of the Responses API: text messages as in chat completions; an assistant's
// tool calls as "function_call" items (after its text, when it has any) and a tool result as a
// "function_call_output" item, both tied by "call_id". Chat completions' "tool_calls" and
// role "tool" are refused by that API.
std::vector<nlohmann::json> messages_to_openai_responses(const std::vector<ChatMessage>& messages);

// Gemini: the system text (each system message followed by "\n") and the contents list.
struct GeminiConversation {
    std::string system_text;
    std::vector<nlohmann::json> contents;
};
GeminiConversation messages_to_gemini(const std::vector<ChatMessage>& messages);

// Anthropic: the system text (each system message followed by "\n") and the turn list.
struct AnthropicConversation {
    std::string system_text;
    std::vector<nlohmann::json> turns;
};
AnthropicConversation messages_to_anthropic(const std::vector<ChatMessage>& messages);

// ---- endpoints and role resolution ----------------------------------------------------------

// Everything a request to one model needs, and the words the usage record names it by. A role's
// resolution fills every field; a hand-built endpoint (tests, a provider test) may leave the naming
// fields empty.
struct ResolvedEndpoint {
    std::string base_url{};
    std::string api_key{};  // decrypted
    std::string model_id{};
    HeaderMap custom_headers{};
    ApiProtocol protocol = ApiProtocol::OpenAI;
    std::uint8_t proxy_scope = 0;  // network::ProxyScope: 0 model chat, 1 provider test
    std::string provider_name{};
    std::string requested_role{};  // "general", "pro" or "fast"
    std::string effective_role{};  // the requested role, or "general" after a fall-back
};

// Reads active.toml and providers.toml on every call; "strong" counts as "pro", a "fast" or "pro"
// binding that is unusable falls back to "general". Proxy scope 0.
util::Result<ResolvedEndpoint> resolve_role_endpoint(std::string_view role);

// ---- one-shot completions --------------------------------------------------------------------

struct LlmResponse {
    std::string content;  // never empty
    std::string model;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
};

// Blocking one-shot completion for a role word.
util::Result<LlmResponse> call_llm(std::string_view role, const std::vector<ChatMessage>& messages);
// Blocking one-shot completion against an endpoint, dispatched by its protocol.
util::Result<LlmResponse> call_llm(const ResolvedEndpoint& endpoint,
                                   const std::vector<ChatMessage>& messages);

// The request functions behind the dispatch ("openai" and "openai_response" share call_openai).
util::Result<LlmResponse> call_openai(const ResolvedEndpoint& endpoint,
                                      const std::vector<ChatMessage>& messages);
util::Result<LlmResponse> call_gemini(const ResolvedEndpoint& endpoint,
                                      const std::vector<ChatMessage>& messages);
util::Result<LlmResponse> call_anthropic(const ResolvedEndpoint& endpoint,
                                         const std::vector<ChatMessage>& messages);

util::Result<LlmResponse> parse_openai_chat_completion(const nlohmann::json& document);
util::Result<LlmResponse> parse_openai_response_api(const nlohmann::json& document);

// An error body quoted in an error text: at most 500 bytes, cut at a character boundary, "..."
// appended when cut.
std::string truncate_error_body(std::string_view body);
// "401 Unauthorized": the status number and its standard reason phrase.
std::string status_text(long status);
// The text with the value of its first "key=" replaced by "[REDACTED]".
std::string redact_url_key(std::string_view text);

// ---- cancellation watch --------------------------------------------------------------------

// A one-value boolean cell with one writing side and any number of reading sides. A streamed call
// only reads it; false means go on, true means stop. Setting it wakes every call that is waiting
// on the network with it, so a cancellation takes effect at once.
class CancelWatch;

class CancelReceiver {
  public:
    CancelReceiver();  // a watch without a writer: holds false for ever
    bool get() const;
    bool writer_closed() const;

    // Registers `wake` to be called whenever the value is set; the registration ends with the
    // returned handle. `wake` runs on the writer's thread and must be quick and thread-safe.
    class Subscription;
    std::shared_ptr<Subscription> on_change(std::function<void()> wake) const;

  private:
    friend class CancelSender;
    explicit CancelReceiver(std::shared_ptr<CancelWatch> watch) : watch_(std::move(watch)) {}
    std::shared_ptr<CancelWatch> watch_;
};

class CancelSender {
  public:
    explicit CancelSender(bool initial = false);
    ~CancelSender();  // marks the writing side gone
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&&) noexcept;
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;

    void set(bool value);
    bool get() const;
    CancelReceiver subscribe() const;
    // True while some reading side exists besides the sender's own view.
    bool has_receivers() const;

  private:
    std::shared_ptr<CancelWatch> watch_;
};

bool is_stream_cancelled(const CancelReceiver& watch);
// The error of a call stopped through its watch: kind Cancelled.
util::Error stream_cancelled_error();

// ---- streamed completions --------------------------------------------------------------------

struct StreamResult {
    std::string content;
    std::vector<ToolCall> tool_calls;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
};

// Called once per non-empty piece of answer text, in arrival order, on the calling thread.
using TextCallback = std::function<void(const std::string&)>;
using ToolDefinitions = std::optional<std::vector<nlohmann::json>>;

// The error of a stream whose body ended in the middle of an event, before the protocol's end mark
// (a finish reason, "[DONE]", "message_stop"): the connection was cut, the answer may be partial.
inline constexpr std::string_view kStreamCutText = "回复可能不完整（连接中断）";

// The idle limit of a stream: no body data for this long ends the call.
inline constexpr std::chrono::seconds kStreamIdleTimeout{180};
// One streamed round ends with an error past either bound, however steadily the server sends: an
// answer that never ends is not an answer.
inline constexpr std::size_t kStreamRoundBytes = std::size_t{32} << 20;
inline constexpr std::chrono::minutes kStreamRoundTime{30};

// Options of one streamed call that callers other than tests leave alone.
struct StreamOptions {
    std::chrono::milliseconds idle_timeout = kStreamIdleTimeout;
    std::size_t max_round_bytes = kStreamRoundBytes;  // of the event stream as it arrives
    std::chrono::milliseconds max_round_time = kStreamRoundTime;
    // When set, the answer's text collects here as it streams instead of in the result: after a
    // failure (a stop, a cut stream) the caller still has what arrived, and on success the text
    // moves into the result's `content`. Either way it is held once.
    std::string* text = nullptr;
    // When set, the call's tools as write_tools wrote them: a turn writes its tools once and sends
    // that text in each of its rounds. Given only with the tools it was written from.
    const std::string* written_tools = nullptr;
    // When set, takes the place of the call's text callback for a piece whose JSON string literal
    // came with it: `quoted` is what util::append_json_string writes for `piece`, without the
    // quotes, read from the event (its escapes are those that writer uses). Both views hold only
    // during the call (the piece is the end of the answer being collected). Pieces without one
    // still go to the text callback.
    std::function<void(std::string_view piece, std::string_view quoted)> on_quoted_text = nullptr;
    // When set, called on the reading thread after each read of the body, before the stream waits
    // for more: the longest that wait may last before it is called again (the stream's own limits
    // still hold), or nothing to wait as they say. A caller that gathers the text pieces sends what
    // it holds from here when the stream goes quiet.
    std::function<std::optional<std::chrono::milliseconds>()> between_reads = nullptr;
};

// The tool definitions as a request carries them under "tools".
std::string write_tools(const std::vector<nlohmann::json>& tools);

// The streamed entry of every caller, dispatched by protocol. The Responses protocol is not
// streamed: one request raced against the watch, its whole answer handed to `on_text` at once.
util::Result<StreamResult> call_llm_stream(const ResolvedEndpoint& endpoint,
                                           const std::vector<ChatMessage>& messages,
                                           const TextCallback& on_text, const CancelReceiver& cancel,
                                           const ToolDefinitions& tools = std::nullopt,
                                           const StreamOptions& options = {});
// The anthropic, openai and gemini streams behind the dispatch.
util::Result<StreamResult> call_openai_stream(const ResolvedEndpoint& endpoint,
                                              const std::vector<ChatMessage>& messages,
                                              const TextCallback& on_text, const CancelReceiver& cancel,
                                              const ToolDefinitions& tools = std::nullopt,
                                              const StreamOptions& options = {});
util::Result<StreamResult> call_gemini_stream(const ResolvedEndpoint& endpoint,
                                              const std::vector<ChatMessage>& messages,
                                              const TextCallback& on_text, const CancelReceiver& cancel,
                                              const ToolDefinitions& tools = std::nullopt,
                                              const StreamOptions& options = {});
util::Result<StreamResult> call_anthropic_stream(const ResolvedEndpoint& endpoint,
                                                 const std::vector<ChatMessage>& messages,
                                                 const ToolDefinitions& tools, const TextCallback& on_text,
                                                 const CancelReceiver& cancel,
                                                 const StreamOptions& options = {});

// OpenAI tool-call fragments of one stream, keyed by their index.
struct OpenAiToolCallAccumulator {
    struct Entry {
        std::string id, name, arguments;
    };
    std::map<std::uint64_t, Entry> entries;
};
void merge_openai_tool_call_delta(OpenAiToolCallAccumulator& accumulator, const nlohmann::json& fragment);
std::vector<ToolCall> finalize_openai_tool_calls(OpenAiToolCallAccumulator accumulator);

}  // namespace llm
