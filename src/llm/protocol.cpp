/*
 * Turns a resolved endpoint and a written body into the POST request of each protocol, and holds
 * the helpers around that request: client, status check, key hiding and token counts. The rest
 * writes request bodies as text. Those writers keep one form, compact with keys in byte order,
 * whether a body comes from a json tree, is merged with members written earlier or is written
 * straight from the messages. The functions share no state; AnthropicUsage alone gathers values
 * over several calls.
 */
#include "llm/protocol.hpp"

#include <algorithm>

#include "app/json_write.hpp"
#include "util/json_string.hpp"
#include "util/url.hpp"

namespace llm::detail {

namespace {

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    // An empty needle matches at every position, so the loop below would never end.
    if (needle.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), with);
        // Goes on behind the inserted text: a needle "A" would otherwise be found again inside
        // "[REDACTED]" without end.
        at += with.size();
    }
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    // A view into the caller's string, valid only as long as that is. "host/v1//" gives "host/v1",
    // and a string of slashes gives an empty view.
    return base_url;
}

PostRequest openai_request(const ResolvedEndpoint& endpoint, std::string body) {
    PostRequest r;
    // The base URL must already hold any version segment here, whereas the Anthropic and Gemini
    // requests add theirs: a base of "host/v1" gives "host/v1/responses".
    r.url = std::string(trim_trailing_slashes(endpoint.base_url)) +
            (endpoint.protocol == ApiProtocol::OpenAIResponse ? "/responses" : "/chat/completions");
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + endpoint.api_key}};
    append_custom_headers(r, endpoint.custom_headers);
    r.body = std::move(body);
    return r;
}

PostRequest anthropic_request(const ResolvedEndpoint& endpoint, std::string body) {
    PostRequest r;
    r.url = std::string(trim_trailing_slashes(endpoint.base_url)) + "/v1/messages";
    r.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", endpoint.api_key},
                 {"anthropic-version", "2023-06-01"}};
    append_custom_headers(r, endpoint.custom_headers);
    r.body = std::move(body);
    return r;
}

PostRequest gemini_request(const ResolvedEndpoint& endpoint, std::string_view method_and_query,
                           std::string body) {
    PostRequest r;
    // "key=" is appended directly, so `method_and_query` has to end in '?' or '&'. The key is
    // percent-encoded because a character such as '&' in it would end the parameter early.
    r.url = std::string(trim_trailing_slashes(endpoint.base_url)) + "/v1beta/models/" + endpoint.model_id +
            ":" + std::string(method_and_query) + "key=" + util::url::percent_encode(endpoint.api_key);
    r.headers = {{"Content-Type", "application/json"}};
    append_custom_headers(r, endpoint.custom_headers);
    r.body = std::move(body);
    return r;
}

std::string redact_gemini_error(std::string_view text, std::string_view api_key, bool url_key_rule) {
    std::string out = url_key_rule ? redact_url_key(text) : std::string(text);
    if (!api_key.empty()) {
        replace_all(out, api_key, "[REDACTED]");
        std::string encoded = util::url::percent_encode(api_key);
        if (encoded != api_key) replace_all(out, encoded, "[REDACTED]");
    }
    return out;
}

util::Result<network::HttpClient> client_for_scope(std::uint8_t proxy_scope) {
    // A number past Asr becomes RemoteRelay and is not cast to an enumerator. The check takes Asr
    // as the highest one, so adding a scope above it means moving this bound.
    auto scope = proxy_scope <= static_cast<std::uint8_t>(network::ProxyScope::Asr)
                     ? static_cast<network::ProxyScope>(proxy_scope)
                     : network::ProxyScope::RemoteRelay;
    return network::build_http_client(scope);
}

util::Status check_response_status(HttpExchange& exchange, std::string_view label) {
    long status = exchange.status();
    // On success the body is left unread, for the caller to stream.
    if (status >= 200 && status <= 299) return {};
    auto body = exchange.read_to_end();
    if (!body) return util::err("读取 " + std::string(label) + " 错误响应失败: " + body.error());
    return util::err(std::string(label) + " API 返回错误 (" + status_text(status) +
                     "): " + truncate_error_body(*body));
}

std::optional<std::uint64_t> count_at(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Unsigned is asked first because is_number_integer is true for it too, and a value above the
    // int64 range would come out negative below. The signed branch lets 0 and up through; -1 and
    // 3.0 both give nothing.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> gemini_output_tokens(const nlohmann::json& usage_metadata) {
    auto answer = count_at(usage_metadata, "candidatesTokenCount");
    auto thinking = count_at(usage_metadata, "thoughtsTokenCount");
    // Absent is kept apart from zero: 120 answer tokens without a thinking count give 120, while
    // two absent counts give no number.
    if (!answer && !thinking) return std::nullopt;
    return answer.value_or(0) + thinking.value_or(0);
}

// Calls with {input 25, output 1} and then {output 40} leave input 25 and output 40.
void AnthropicUsage::take(const nlohmann::json& usage) {
    if (auto n = count_at(usage, "input_tokens")) input = n;
    if (auto n = count_at(usage, "cache_read_input_tokens")) cache_read = n;
    if (auto n = count_at(usage, "cache_creation_input_tokens")) cache_creation = n;
    if (auto n = count_at(usage, "output_tokens")) output = n;
}

std::optional<std::uint64_t> AnthropicUsage::prompt_tokens() const {
    // With 10 input, 900 cache-read and 90 cache-creation tokens the sum is 1000.
    if (!input && !cache_read && !cache_creation) return std::nullopt;
    return input.value_or(0) + cache_read.value_or(0) + cache_creation.value_or(0);
}

namespace {

using nlohmann::json;

// Replacement instead of throwing: every text here came from valid UTF-8 or was made so.
void string_into(const std::string& text, std::string& out) {
    app::write_json_string_into(text, out, app::BadUtf8::Replace);
}

void value_into(const json& value, std::string& out) {
    app::write_json_into(value, out, app::BadUtf8::Replace);
}

void list_into(const std::vector<json>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        value_into(items[i], out);
    }
    out += ']';
}

}  // namespace

std::string write_body(const nlohmann::json& body) {
    std::string out;
    value_into(body, out);
    return out;
}

std::string write_list(const std::vector<nlohmann::json>& list) {
    std::string out;
    list_into(list, out);
    return out;
}

// Merges two sorted runs in one pass: the json object iterates in key order and `added` is sorted
// to match, so a body of "model" and "stream" with "tools" and "messages" added comes out as
// messages, model, stream, tools. The keys in `added` must be distinct, as two equal ones would
// both be written.
std::string write_body_with(const nlohmann::json& body, std::vector<WrittenMember> added) {
    if (!body.is_object()) return write_body(body);
    std::sort(added.begin(), added.end(),
              [](const WrittenMember& a, const WrittenMember& b) { return a.key < b.key; });
    std::size_t size = 256;
    for (const WrittenMember& m : added) size += m.key.size() + m.written.size() + 4;
    std::string out;
    out.reserve(size);
    out += '{';
    bool first = true;
    std::size_t next = 0;
    auto place = [&](const WrittenMember& m) {
        if (!first) out += ',';
        first = false;
        util::append_json_string(out, m.key);
        out += ':';
        out += m.written;
    };
    for (const auto& [name, member] : body.get_ref<const json::object_t&>()) {
        while (next < added.size() && added[next].key < name) place(added[next++]);
        // An added value wins over the body's own, as an assignment would.
        if (next < added.size() && added[next].key == name) {
            place(added[next++]);
            continue;
        }
        if (!first) out += ',';
        first = false;
        string_into(name, out);
        out += ':';
        value_into(member, out);
    }
    while (next < added.size()) place(added[next++]);
    out += '}';
    return out;
}

// The key order is fixed by hand in the literals (content, role, tool_call_id; function, id, type;
// arguments, name). A new member has to go in at its sorted place, or the text no longer equals
// what write_body gives.
std::string write_openai_messages(const std::vector<ChatMessage>& messages) {
    std::size_t size = 2;
    for (const ChatMessage& m : messages) size += m.content.size() + 64;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const ChatMessage& m = messages[i];
        if (i > 0) out += ',';
        if (m.role == "tool") {
            out += "{\"content\":";
            string_into(m.content, out);
            out += ",\"role\":\"tool\",\"tool_call_id\":";
            string_into(m.tool_call_id ? *m.tool_call_id : std::string(), out);
            out += '}';
        } else if (!m.tool_calls) {
            out += "{\"content\":";
            string_into(m.content, out);
            out += ",\"role\":";
            string_into(m.role, out);
            out += '}';
        } else {
            out += '{';
            // Here an empty content is dropped with its comma, while the other two branches write
            // it as "".
            if (!m.content.empty()) {
                out += "\"content\":";
                string_into(m.content, out);
                out += ',';
            }
            out += "\"role\":";
            string_into(m.role, out);
            out += ",\"tool_calls\":[";
            for (std::size_t k = 0; k < m.tool_calls->size(); ++k) {
                const ToolCall& c = (*m.tool_calls)[k];
                if (k > 0) out += ',';
                out += "{\"function\":{\"arguments\":";
                // The arguments go out as a JSON string, not as an object: {"a":1} is written
                // "{\"a\":1}".
                string_into(c.arguments, out);
                out += ",\"name\":";
                string_into(c.name, out);
                out += "},\"id\":";
                string_into(c.id, out);
                out += ",\"type\":\"function\"}";
            }
            out += "]}";
        }
    }
    out += ']';
    return out;
}

}  // namespace llm::detail
