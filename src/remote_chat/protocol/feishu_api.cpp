/*
 * Performs the Feishu HTTP calls of a relay worker and judges the socket address that comes back.
 * Each answer passes the same ladder: transport, HTTP status, JSON shape, then the platform's own
 * `code`, and the first rung that fails supplies the error text. The tenant token lives in the
 * caller's RelayConversationState, where ensure_tenant_access_token fills it and
 * send_reply_with_retry drops it after a failed attempt. Proxy configuration errors leave the
 * single calls unchanged, so their kind survives, while other transport errors are cleaned against
 * the URL and reworded.
 */
#include "remote_chat/protocol/feishu_api.hpp"

#include <cstdlib>

#include "network/http_client.hpp"
#include "remote_chat/protocol/peer_url.hpp"
#include "remote_chat/protocol/relay_http.hpp"
#include "remote_chat/relay_mode.hpp"
#include "remote_chat/strict_json.hpp"
#include "remote_chat/text.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/uuid.hpp"

namespace remote_chat::protocol {

namespace {

namespace sj = strict_json;

// Encodes one path segment, so an id holding a slash or question mark cannot change the shape of
// the URL: "a/b" becomes "a%2Fb". It works on bytes, not characters, so each byte of a multi-byte
// character gets its own escape. The unsigned loop variable matters: a negative char would be an
// invalid argument to isalnum and a wrong index into `hex`.
std::string percent_segment(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool is_success(long status) {
    return is_http_success(status);
}

std::string clean(const std::string& text, const std::string& url) {
    return clean_transport_error(text, url);
}

// The optional flag tells the caller whether a failure came while the answer's body was being
// read, which selects between the "reading" and the "requesting" wording of the error.
util::Result<network::HttpResponse> post_json(std::uint32_t seconds, const std::string& url,
                                              const std::string& body,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              bool* failed_in_body = nullptr) {
    return post_relay_json(seconds, url, body, std::move(headers), failed_in_body);
}

}  // namespace

// The address is handed on without judging its host or scheme; is_trusted_ws_url is the separate
// check for that. Without a usable address the result is an error, so a returned `url` is never
// blank.
util::Result<FeishuWsEndpoint> fetch_feishu_ws_endpoint(const std::string& app_id,
                                                        const std::string& app_secret,
                                                        const std::string& open_base_url) {
    const std::string url = open_base_url + "/callback/ws/endpoint";
    app::OrderedJson body{{"AppID", app_id}, {"AppSecret", app_secret}};
    bool in_body = false;
    auto response = post_json(15, url, body.dump(), {{"locale", "zh"}}, &in_body);
    if (!response) {
        // Passed on before any rewording, because util::err would build a new error and the caller
        // could no longer recognise this kind.
        if (response.kind() == util::ErrorKind::ProxyConfig) return response.take_error();
        return util::err((in_body ? "读取飞书响应失败: " : "请求飞书 WebSocket 接入地址失败: ") +
                         clean(response.error(), url));
    }
    // Made before the first check, since both the HTTP error and the format errors below quote it.
    // The body may be invalid UTF-8, hence the lossy conversion first.
    const std::string preview = preview_text(util::utf8_lossy(response->body), 160);
    if (!is_success(response->status)) {
        std::string text = "飞书返回 HTTP " + std::to_string(response->status) + "，无法获取 WebSocket 地址";
        if (!preview.empty()) text += "：" + preview;
        return util::err(text);
    }
    auto format_error = [&] { return util::err("飞书响应格式异常：" + preview); };
    auto root = sj::parse(response->body);
    if (!root || !root->is_object()) return format_error();
    auto code = sj::required_i64(*root, "code");
    auto msg = sj::defaulted_text(*root, "msg");
    if (!code || !msg) return format_error();
    const app::Json* data = sj::optional_member(*root, "data");
    std::optional<std::string> ws_url;
    std::optional<FeishuWsClientConfig> client_config;
    if (data != nullptr) {
        if (!data->is_object()) return format_error();
        // Either spelling of the key is accepted, but both at once is refused like a repeated key,
        // because nothing says which of the two should win.
        if (data->contains("URL") && data->contains("url")) return format_error();
        if (data->contains("ClientConfig") && data->contains("client_config")) return format_error();
        auto u = sj::optional_text(*data, data->contains("url") ? "url" : "URL");
        if (!u) return format_error();
        ws_url = *u;
        const app::Json* cc =
            sj::optional_member(*data, data->contains("client_config") ? "client_config" : "ClientConfig");
        if (cc != nullptr) {
            // parse_feishu_client_config reads text, so the member already parsed is written out
            // again for it. A bad configuration fails the whole call instead of being dropped.
            auto parsed = parse_feishu_client_config(cc->dump());
            if (!parsed) return format_error();
            client_config = *parsed;
        }
    }
    // Comes after the checks on `data`, so an answer with a non-zero code and malformed data is
    // reported as a format error, not by its code.
    if (*code != 0) {
        const std::string m = util::trim_copy(*msg);
        return util::err("飞书返回错误 code=" + std::to_string(*code) + "：" + (m.empty() ? "未知错误" : m));
    }
    if (!ws_url || util::is_blank(*ws_url)) return util::err("飞书未返回可用的 WebSocket 地址");
    return FeishuWsEndpoint{util::trim_copy(*ws_url), client_config};
}

// Returns the cached token while more than 15 seconds of its recorded life remain, otherwise
// requests a new one and replaces the cache. The cache is written only after every check has
// passed, so a failed request leaves the old entry in place. It takes no lock on `state`.
util::Result<std::string> ensure_tenant_access_token(const RelayWorkerConfig& config,
                                                     RelayConversationState& state) {
    // Taken before the request, so the time the request takes counts against the token's life. The
    // steady clock keeps the expiry unaffected by changes to the system time.
    const auto now = std::chrono::steady_clock::now();
    if (state.tenant_token && state.tenant_token->expires_at > now + std::chrono::seconds(15))
        return state.tenant_token->token;
    const std::string url = config.open_base_url + "/open-apis/auth/v3/tenant_access_token/internal";
    app::OrderedJson body{{"app_id", config.app_id}, {"app_secret", config.app_secret}};
    bool in_body = false;
    auto response = post_json(15, url, body.dump(), {}, &in_body);
    if (!response) {
        if (response.kind() == util::ErrorKind::ProxyConfig) return response.take_error();
        return util::err((in_body ? "读取 tenant_access_token 响应失败: " : "请求 tenant_access_token 失败: ") +
                         clean(response.error(), url));
    }
    const std::string preview = preview_text(util::utf8_lossy(response->body), 180);
    if (!is_success(response->status))
        return util::err("tenant_access_token 请求失败，HTTP " + std::to_string(response->status) + "：" +
                         preview);
    auto root = sj::parse(response->body);
    std::optional<std::int64_t> code, expire;
    std::string msg, token;
    if (root && root->is_object()) {
        auto c = sj::required_i64(*root, "code");
        auto m = sj::defaulted_text(*root, "msg");
        auto t = sj::defaulted_text(*root, "tenant_access_token");
        auto e = sj::defaulted_i64(*root, "expire");
        // The four values are stored together or not at all. That is why testing `code` alone is
        // enough below, and why `*expire` can be read without a check of its own.
        if (c && m && t && e) {
            code = *c;
            msg = *m;
            token = *t;
            expire = *e;
        }
    }
    if (!code) return util::err("tenant_access_token 响应解析失败：" + preview);
    if (*code != 0) {
        const std::string m = util::trim_copy(msg);
        return util::err("获取 tenant_access_token 失败：code=" + std::to_string(*code) + "，" +
                         (m.empty() ? "未知错误" : m));
    }
    if (util::is_blank(token)) return util::err("tenant_access_token 为空");
    // The cached life ends 30 seconds before the stated one, and the floor of 60 keeps it at 30
    // seconds or more. With expire 7200 the entry lasts 7170 seconds and is reused for about 7155,
    // given the 15-second margin above; with expire 0 it lasts 30.
    const std::int64_t lifetime = std::max<std::int64_t>(*expire, 60) - 30;
    state.tenant_token = TenantTokenCache{token, now + std::chrono::seconds(lifetime)};
    return token;
}

// Makes one attempt with the token it is given and does not touch the cache; fetching and renewing
// belong to send_reply_with_retry.
util::Status send_feishu_reply(const RelayWorkerConfig& config, const std::string& token,
                               const std::string& message_id, const std::string& text) {
    const std::string url =
        config.open_base_url + "/open-apis/im/v1/messages/" + percent_segment(message_id) + "/reply";
    app::OrderedJson content{{"text", truncate_chars(text, 3200)}};
    // `content` is a string that itself holds JSON, so the inner object is dumped first and then
    // escaped again as part of the body. Cutting the text before the inner dump keeps that JSON
    // whole.
    app::OrderedJson body{{"content", content.dump()},
                          {"msg_type", "text"},
                          {"reply_in_thread", false},
                          {"uuid", util::uuid_v4()}};
    bool in_body = false;
    auto response = post_json(20, url, body.dump(), {{"authorization", "Bearer " + token}}, &in_body);
    if (!response) {
        if (response.kind() == util::ErrorKind::ProxyConfig) return response.take_error();
        std::string cause = clean(response.error(), url);
        // The token must never travel on in an error text.
        for (std::size_t p; !token.empty() && (p = cause.find(token)) != std::string::npos;)
            cause.replace(p, token.size(), "***");
        return util::err((in_body ? "读取飞书回复接口响应失败: " : "调用飞书回复接口失败: ") + cause);
    }
    const std::string preview = preview_text(util::utf8_lossy(response->body), 180);
    if (!is_success(response->status))
        return util::err("飞书回复接口 HTTP " + std::to_string(response->status) + "：" + preview);
    auto root = sj::parse(response->body);
    if (!root || !root->is_object()) return util::err("飞书回复接口响应格式异常：" + preview);
    auto code = sj::required_i64(*root, "code");
    auto msg = sj::defaulted_text(*root, "msg");
    if (!code || !msg) return util::err("飞书回复接口响应格式异常：" + preview);
    if (*code != 0) {
        const std::string m = util::trim_copy(*msg);
        return util::err("飞书回复失败：code=" + std::to_string(*code) +
                         "，msg=" + (m.empty() ? "未知错误" : m));
    }
    return {};
}

// Any failure of the first attempt leads to a second one, whether it came from the token request
// or from the reply. If both fail, the error text joins the two causes.
util::Status send_reply_with_retry(const RelayWorkerConfig& config, RelayConversationState& state,
                                   const std::string& message_id, const std::string& text) {
    auto attempt = [&]() -> util::Status {
        auto token = VX_TRY(ensure_tenant_access_token(config, state));
        return send_feishu_reply(config, token, message_id, text);
    };
    auto first = attempt();
    if (first) return first;
    // A token refused by the platform may still look fresh by its recorded expiry. Without this
    // reset the second attempt would send the same cached token again.
    state.tenant_token.reset();
    auto second = attempt();
    if (second) return second;
    return util::err(first.error() + "；重试仍失败：" + second.error());
}

bool is_trusted_ws_url(const std::string& ws_url, const std::string& open_base_url) {
    // Plain ws:// and loopback hosts only while the platform's base address itself is moved to a
    // local fake; a loopback base stored in the settings alone does not open that door.
    const char* env = std::getenv("VEXALO_FEISHU_OPEN_BASE_URL");
    // The null test must stay first: it keeps an unset variable from reaching is_loopback_url and
    // makes it count as no permission.
    return is_trusted_peer_url(ws_url, "wss", "ws", open_base_url, env != nullptr && is_loopback_url(env));
}

// Walks the query pair by pair, and the first `service_id=` decides: "a=1&service_id=-7" gives -7.
// A bad value there yields 0 without looking at later pairs. Values are not percent-decoded, so an
// escaped digit also yields 0.
std::int32_t service_id_of(const std::string& ws_url) {
    auto parsed = util::url::parse(ws_url);
    if (!parsed || !parsed->query) return 0;
    std::string_view q = *parsed->query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        // Moves on before the pair is judged, so the `continue` below cannot loop on the same
        // pair; after the last pair `q` is empty and the loop ends.
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) != "service_id" || eq == std::string_view::npos) continue;
        std::string_view v = pair.substr(eq + 1);
        bool neg = false;
        if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
            neg = v[0] == '-';
            v.remove_prefix(1);
        }
        if (v.empty()) return 0;
        std::int64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + (c - '0');
            // Stopping here keeps `n` far from 64-bit overflow however long the digits run. The
            // bound is one above INT32_MAX because the sign is applied later: "-2147483648" is
            // valid, while "2147483648" passes here and is turned into 0 by the range check below.
            if (n > 2147483648LL) return 0;
        }
        if (neg) n = -n;
        if (n > INT32_MAX || n < INT32_MIN) return 0;
        return static_cast<std::int32_t>(n);
    }
    return 0;
}

}  // namespace remote_chat::protocol
