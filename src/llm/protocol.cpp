#include "llm/protocol.hpp"

#include "util/json_string.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace llm::detail {

namespace {

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    if (needle.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), with);
        at += with.size();
    }
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return base_url;
}

PostRequest openai_request(const ResolvedEndpoint& endpoint, std::string body) {
    PostRequest r;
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
    auto scope = proxy_scope <= static_cast<std::uint8_t>(network::ProxyScope::Asr)
                     ? static_cast<network::ProxyScope>(proxy_scope)
                     : network::ProxyScope::RemoteRelay;
    return network::build_http_client(scope);
}

util::Status check_response_status(HttpExchange& exchange, std::string_view label) {
    long status = exchange.status();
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
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> gemini_output_tokens(const nlohmann::json& usage_metadata) {
    auto answer = count_at(usage_metadata, "candidatesTokenCount");
    auto thinking = count_at(usage_metadata, "thoughtsTokenCount");
    if (!answer && !thinking) return std::nullopt;
    return answer.value_or(0) + thinking.value_or(0);
}

void AnthropicUsage::take(const nlohmann::json& usage) {
    if (auto n = count_at(usage, "input_tokens")) input = n;
    if (auto n = count_at(usage, "cache_read_input_tokens")) cache_read = n;
    if (auto n = count_at(usage, "cache_creation_input_tokens")) cache_creation = n;
    if (auto n = count_at(usage, "output_tokens")) output = n;
}

std::optional<std::uint64_t> AnthropicUsage::prompt_tokens() const {
    if (!input && !cache_read && !cache_creation) return std::nullopt;
    return input.value_or(0) + cache_read.value_or(0) + cache_creation.value_or(0);
}

namespace {

using nlohmann::json;

// The library's writer for one value. Replacement instead of throwing: every text here came from
// valid UTF-8 or was made so.
void library_dump_into(const json& value, std::string& out) {
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}

void string_into(const std::string& text, std::string& out) {
    if (util::is_valid_utf8(text)) {
        util::append_json_string(out, text);
    } else {
        library_dump_into(json(text), out);
    }
}

void value_into(const json& value, std::string& out);

void list_into(const std::vector<json>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        value_into(items[i], out);
    }
    out += ']';
}

// Writes `value` compactly at the end of `out`, as the library does, its strings (the conversation
// and the tools' descriptions, most of a request) by the hand-made escaper, several times faster
// than the library's byte-by-byte one and writing the same bytes.
void value_into(const json& value, std::string& out) {
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                string_into(key, out);
                out += ':';
                value_into(member, out);
            }
            out += '}';
            return;
        }
        case json::value_t::array:
            list_into(value.get_ref<const json::array_t&>(), out);
            return;
        case json::value_t::string:
            string_into(value.get_ref<const std::string&>(), out);
            return;
        default:
            library_dump_into(value, out);
    }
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

std::string write_body_with(const nlohmann::json& body, const std::string& key, std::string_view written) {
    if (!body.is_object()) return write_body(body);
    if (body.contains(key)) {
        // The added value wins, as an assignment would.
        nlohmann::json rest = body;
        rest.erase(key);
        return write_body_with(rest, key, written);
    }
    std::string out;
    out.reserve(written.size() + 256);
    out += '{';
    bool first = true, placed = false;
    auto place = [&] {
        if (!first) out += ',';
        first = false;
        placed = true;
        string_into(key, out);
        out += ':';
        out += written;
    };
    for (const auto& [name, member] : body.get_ref<const json::object_t&>()) {
        if (!placed && key < name) place();
        if (!first) out += ',';
        first = false;
        string_into(name, out);
        out += ':';
        value_into(member, out);
    }
    if (!placed) place();
    out += '}';
    return out;
}

}  // namespace llm::detail
