#pragma once
// What the one-shot and the streamed calls of one protocol share: URLs, fixed headers, the HTTP
// client, the status check, the Gemini key redaction and the readers of token counts. Internal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.hpp"
#include "llm/transport.hpp"

namespace llm::detail {

// The base URL without any trailing "/".
std::string_view trim_trailing_slashes(std::string_view base_url);

// POST <base>/chat/completions or <base>/responses with Bearer authorisation.
PostRequest openai_request(const ResolvedEndpoint& endpoint, std::string body);
// POST <base>/v1/messages with x-api-key and anthropic-version.
PostRequest anthropic_request(const ResolvedEndpoint& endpoint, std::string body);
// POST <base>/v1beta/models/<model>:<method>?[alt=sse&]key=<percent-encoded key>.
PostRequest gemini_request(const ResolvedEndpoint& endpoint, std::string_view method_and_query,
                           std::string body);

// The generate-content body of a conversation without its tools: "contents" and, when the system
// text is not blank, "systemInstruction" with that text trimmed. Fails with "对话消息不能为空"
// when nothing but system messages is left.
util::Result<nlohmann::json> gemini_body(const std::vector<ChatMessage>& messages);

// The messages body of a conversation without its tools: "model", "max_tokens" 8192, "messages",
// "system" (the system text trimmed) when that is not blank, and "stream" true for a streamed
// call. Fails with "对话消息不能为空" when nothing but system messages is left.
util::Result<nlohmann::json> anthropic_body(const ResolvedEndpoint& endpoint,
                                            const std::vector<ChatMessage>& messages, bool streamed);

// Gemini's key travels in the URL: every error text of a Gemini call leaves through here, which
// hides the first "key=" value and every occurrence of the key itself (raw and percent-encoded).
std::string redact_gemini_error(std::string_view text, std::string_view api_key, bool url_key_rule = true);

// The HTTP client of the endpoint's proxy scope; the factory's error text unchanged.
util::Result<network::HttpClient> client_for_scope(std::uint8_t proxy_scope);

// A success status passes; otherwise the body is read (without the watch) and the error text is
// "<label> API 返回错误 (<status>): <cut body>", or "读取 <label> 错误响应失败: <cause>".
util::Status check_response_status(HttpExchange& exchange, std::string_view label);

// A non-negative integer at `key` of `object`, else nothing.
std::optional<std::uint64_t> count_at(const nlohmann::json& object, const char* key);

// Gemini's output tokens: the answer's ("candidatesTokenCount") and the thinking's
// ("thoughtsTokenCount"), which is billed as output; nothing when neither is there.
std::optional<std::uint64_t> gemini_output_tokens(const nlohmann::json& usage_metadata);

// Anthropic's token counts. "input_tokens" leaves out the prompt tokens read from and written to
// the prompt cache, so the prompt is the sum of the three. Each count that a usage object carries
// replaces the one before (a stream's "message_delta" may bring the final counts after a
// "message_start" that held zeros); an absent, null or invalid count keeps it.
struct AnthropicUsage {
    std::optional<std::uint64_t> input, cache_read, cache_creation, output;

    void take(const nlohmann::json& usage);
    // The sum of the prompt counts that were given; nothing when none was.
    std::optional<std::uint64_t> prompt_tokens() const;
};

// call_openai with a watch: the Responses path of the streamed entry, abandoned when it is set.
util::Result<LlmResponse> call_openai_cancellable(const ResolvedEndpoint& endpoint,
                                                  const std::vector<ChatMessage>& messages,
                                                  const CancelReceiver& cancel);

// A streamed answer of `protocol` read from a body given in chunks, as a streamed call reads the
// body it receives (the Responses protocol, which is not streamed, reads as OpenAI's): how chunk
// edges, line ends and damaged bytes are read, without a server. No key to hide in Gemini's texts.
util::Result<StreamResult> read_stream_chunks(ApiProtocol protocol, const std::vector<std::string_view>& chunks,
                                              const std::vector<ChatMessage>& messages,
                                              const TextCallback& on_text, const StreamOptions& options = {});

// The JSON object written compactly with its keys in byte order.
std::string write_body(const nlohmann::json& body);

// A list written as write_body writes it (llm::write_tools for tools).
std::string write_list(const std::vector<nlohmann::json>& list);

// A member written elsewhere: its key (valid UTF-8) and its value as written.
struct WrittenMember {
    std::string_view key;
    std::string_view written;
};

// The object `body` written with the members `added` (in place of ones it holds), in the order of
// the keys: what is large and written once, or written apart from the body's tree, is not copied
// into it (a turn's tools, the same in every round; the conversation).
std::string write_body_with(const nlohmann::json& body, std::vector<WrittenMember> added);

// `messages_to_openai(messages)` as write_body writes it, without building it.
std::string write_openai_messages(const std::vector<ChatMessage>& messages);

}  // namespace llm::detail
