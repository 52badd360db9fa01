// One-shot completions: the whole conversation in one request, the whole answer back.
#include "llm/protocol.hpp"
#include "llm/sse.hpp"
#include "util/text.hpp"

namespace llm {

using nlohmann::json;

namespace {

// Sends, reads the whole body, checks the status and parses the JSON document; the error texts
// carry `label`. `redact` runs over the texts that may quote the request URL.
// The watch can abandon the request at any point; a one-shot call passes one nobody sets.
util::Result<json> exchange_json(const ResolvedEndpoint& endpoint, detail::PostRequest request,
                                 std::string_view label,
                                 const std::function<std::string(std::string)>& redact,
                                 const CancelReceiver& cancel) {
    using detail::HttpExchange;
    // Tested before the client is built, so a call abandoned beforehand sends nothing.
    if (cancel.get()) return stream_cancelled_error();
    auto client = VX_TRY(detail::client_for_scope(endpoint.proxy_scope));
    HttpExchange exchange(client, std::move(request));
    // Only Headers goes on to the body. The status is not judged yet, because the error text for a
    // bad one quotes the body, which has still to be read.
    switch (exchange.send(cancel)) {
        case HttpExchange::Sent::Cancelled:
            return stream_cancelled_error();
        case HttpExchange::Sent::Failed:
            return util::err(redact("请求 " + std::string(label) + " API 失败: " + exchange.failure()));
        case HttpExchange::Sent::Headers:
            break;
    }
    // A one-shot answer has no idle limit: the call waits as long as the provider keeps it open.
    constexpr std::chrono::hours kNoIdleLimit{24 * 365};
    // `raw` keeps the bytes undecoded until the end: a character of several bytes may be cut
    // between two chunks, and decoding each chunk alone would damage it.
    std::string raw, chunk;
    // A `break` inside the switch leaves the switch only, so End clears this flag to stop the
    // loop.
    for (bool reading = true; reading;) {
        switch (exchange.next_chunk(chunk, cancel, kNoIdleLimit)) {
            case HttpExchange::Read::Chunk:
                raw += chunk;
                break;
            case HttpExchange::Read::End:
                reading = false;
                break;
            case HttpExchange::Read::Cancelled:
                return stream_cancelled_error();
            // Running out of time is no error here: the loop asks for the next chunk again and
            // keeps what `raw` already holds.
            case HttpExchange::Read::TimedOut:
                break;
            case HttpExchange::Read::Failed:
                return util::err(redact("读取 " + std::string(label) + " 响应失败: " + exchange.failure()));
        }
    }
    std::string body = detail::decode_body(raw, exchange.content_type());
    long status = exchange.status();
    // This text does not pass through `redact`, and neither does the parse error below, so a
    // caller with a key to hide has to treat the returned error as well, as call_gemini does.
    if (status < 200 || status > 299)
        return util::err(std::string(label) + " API 返回错误 (" + status_text(status) +
                         "): " + truncate_error_body(body));
    // The parser throws on malformed text, and the catch turns that into an error result. An empty
    // body counts as malformed: a 204 without content passes the status check and fails here.
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        return util::err("解析 " + std::string(label) + " 响应 JSON 失败: " + e.what());
    }
}

// The `redact` for OpenAI and Anthropic, whose requests carry the key in a header and not in the
// URL.
std::string unchanged(std::string text) {
    return text;
}

}  // namespace

// Checks the type at each level before going deeper, so a document of another shape leaves fields
// unset and does not throw. Only missing text makes it an error in the end; the model and the
// token counts may be absent.
util::Result<LlmResponse> parse_openai_chat_completion(const json& document) {
    LlmResponse r;
    if (document.is_object()) {
        auto choices = document.find("choices");
        if (choices != document.end() && choices->is_array() && !choices->empty()) {
            const json& first = (*choices)[0];
            // `contains` has to come before `[]`: on a const json, `[]` with an absent key is
            // undefined behaviour.
            if (first.is_object() && first.contains("message") && first["message"].is_object()) {
                const json& message = first["message"];
                auto content = message.find("content");
                // A null content is passed over and ends in the empty-content error below.
                if (content != message.end() && content->is_string()) r.content = content->get<std::string>();
            }
        }
        auto model = document.find("model");
        if (model != document.end() && model->is_string()) r.model = model->get<std::string>();
        if (auto usage = document.find("usage"); usage != document.end()) {
            r.prompt_tokens = detail::count_at(*usage, "prompt_tokens");
            r.completion_tokens = detail::count_at(*usage, "completion_tokens");
        }
    }
    if (r.content.empty()) return util::err("OpenAI 返回了空内容");
    return r;
}

// Joins the text of every output_text part of every message item, in document order and with
// nothing between: parts "Hel" and "lo" give "Hello". Other items and parts are skipped.
util::Result<LlmResponse> parse_openai_response_api(const json& document) {
    LlmResponse r;
    if (document.is_object()) {
        auto output = document.find("output");
        if (output != document.end() && output->is_array()) {
            for (const json& item : *output) {
                // The default is a json null, so a "type" of any kind is compared as it is; a
                // string default would make `value` throw when the member holds, say, a number.
                if (!item.is_object() || item.value("type", json()) != "message") continue;
                auto content = item.find("content");
                if (content == item.end() || !content->is_array()) continue;
                for (const json& part : *content) {
                    if (!part.is_object() || part.value("type", json()) != "output_text") continue;
                    auto text = part.find("text");
                    if (text != part.end() && text->is_string()) r.content += text->get<std::string>();
                }
            }
        }
        auto model = document.find("model");
        if (model != document.end() && model->is_string()) r.model = model->get<std::string>();
        if (auto usage = document.find("usage"); usage != document.end()) {
            r.prompt_tokens = detail::count_at(*usage, "input_tokens");
            r.completion_tokens = detail::count_at(*usage, "output_tokens");
        }
    }
    if (r.content.empty()) return util::err("OpenAI Response API 返回了空内容");
    return r;
}

util::Result<LlmResponse> call_openai(const ResolvedEndpoint& endpoint,
                                      const std::vector<ChatMessage>& messages) {
    return detail::call_openai_cancellable(endpoint, messages, CancelReceiver());
}

util::Result<LlmResponse> detail::call_openai_cancellable(const ResolvedEndpoint& endpoint,
                                                          const std::vector<ChatMessage>& messages,
                                                          const CancelReceiver& cancel) {
    // This one flag picks the member that carries the messages and the parser for the answer,
    // while openai_request derives the path from the same protocol. The three have to agree.
    bool responses = endpoint.protocol == ApiProtocol::OpenAIResponse;
    json body = json::object();
    body["model"] = endpoint.model_id;
    if (responses) {
        body["input"] = messages_to_openai_responses(messages);
    } else {
        body["messages"] = messages_to_openai(messages);
    }
    auto document = VX_TRY(exchange_json(endpoint, detail::openai_request(endpoint, detail::write_body(body)),
                                         "OpenAI", unchanged, cancel));
    return responses ? parse_openai_response_api(document) : parse_openai_chat_completion(document);
}

util::Result<LlmResponse> call_gemini(const ResolvedEndpoint& endpoint,
                                      const std::vector<ChatMessage>& messages) {
    json body = VX_TRY(detail::gemini_body(messages));

    auto redact = [&](std::string text) { return detail::redact_gemini_error(text, endpoint.api_key); };
    auto document = exchange_json(
        endpoint, detail::gemini_request(endpoint, "generateContent?", detail::write_body(body)), "Gemini",
        [&](std::string text) { return redact(std::move(text)); }, CancelReceiver());
    // exchange_json redacts only its send and read failures, so every error passes once more here,
    // which covers the provider's error body and the parser's message. `url_key_rule` is false
    // this time: only the key itself is replaced, and an unrelated "key=" in the body stays
    // readable.
    if (!document) return util::err(detail::redact_gemini_error(document.error(), endpoint.api_key, false));

    LlmResponse r;
    // Taken from the request: unlike in the other protocols, the answer is not searched for a
    // model name.
    r.model = endpoint.model_id;
    const json& doc = *document;
    if (doc.is_object()) {
        auto candidates = doc.find("candidates");
        if (candidates != doc.end() && candidates->is_array() && !candidates->empty()) {
            const json& first = (*candidates)[0];
            if (first.is_object() && first.contains("content") && first["content"].is_object()) {
                const json& content = first["content"];
                auto parts = content.find("parts");
                if (parts != content.end() && parts->is_array())
                    for (const json& part : *parts)
                        if (part.is_object() && part.contains("text") && part["text"].is_string())
                            r.content += part["text"].get<std::string>();
            }
        }
        if (auto usage = doc.find("usageMetadata"); usage != doc.end()) {
            r.prompt_tokens = detail::count_at(*usage, "promptTokenCount");
            r.completion_tokens = detail::gemini_output_tokens(*usage);
        }
    }
    if (r.content.empty()) return util::err("Gemini API 返回了空内容");
    return r;
}

util::Result<LlmResponse> call_anthropic(const ResolvedEndpoint& endpoint,
                                         const std::vector<ChatMessage>& messages) {
    json body = VX_TRY(detail::anthropic_body(endpoint, messages, /*streamed=*/false));
    const json doc = VX_TRY(exchange_json(endpoint, detail::anthropic_request(endpoint, detail::write_body(body)),
                                          "Anthropic", unchanged, CancelReceiver()));

    LlmResponse r;
    if (doc.is_object()) {
        // Text blocks are joined in order and blocks of other types are passed over, so an answer
        // without a text block ends in the error below.
        auto content = doc.find("content");
        if (content != doc.end() && content->is_array())
            for (const json& block : *content)
                if (block.is_object() && block.value("type", json()) == "text" && block.contains("text") &&
                    block["text"].is_string())
                    r.content += block["text"].get<std::string>();
        auto model = doc.find("model");
        if (model != doc.end() && model->is_string()) r.model = model->get<std::string>();
        if (auto counts = doc.find("usage"); counts != doc.end()) {
            detail::AnthropicUsage usage;
            usage.take(*counts);
            r.prompt_tokens = usage.prompt_tokens();
            r.completion_tokens = usage.output;
        }
    }
    if (r.content.empty()) return util::err("Anthropic API 返回了空内容");
    return r;
}

// call_openai covers both OpenAI protocols and tells them apart itself. The switch has no default,
// so a compiler can point out an enumerator that is not handled.
util::Result<LlmResponse> call_llm(const ResolvedEndpoint& endpoint, const std::vector<ChatMessage>& messages) {
    switch (endpoint.protocol) {
        case ApiProtocol::Gemini:
            return call_gemini(endpoint, messages);
        case ApiProtocol::Anthropic:
            return call_anthropic(endpoint, messages);
        case ApiProtocol::OpenAI:
        case ApiProtocol::OpenAIResponse:
            break;
    }
    return call_openai(endpoint, messages);
}

}  // namespace llm
