/*
 * Posts JSON to DingTalk for two purposes, opening a stream connection and sending a text reply,
 * and turns the answers into results. Both calls judge an answer in the same order: transport
 * failure, then HTTP status, then the JSON body. They differ at the last step, since opening a
 * stream needs a well-formed object with an endpoint and a ticket, while a reply is accepted
 * unless its body reports an error. The retrying sender simply runs the plain one a second time.
 */
#include "remote_chat/protocol/dingtalk_api.hpp"

#include "app/json.hpp"
#include "remote_chat/protocol/dingtalk_stream.hpp"
#include "remote_chat/protocol/relay_http.hpp"
#include "remote_chat/strict_json.hpp"
#include "remote_chat/text.hpp"
#include "util/text.hpp"

namespace remote_chat::protocol {

std::string build_dingtalk_stream_open_body(const std::string& client_id, const std::string& client_secret) {
    // A brace list of string pairs becomes a JSON object here. The subscription list below is
    // spelled `array(...)` because a one-element brace list may be taken as a copy of that
    // element.
    app::OrderedJson subscription{{"type", "CALLBACK"}, {"topic", kDingtalkBotTopic}};
    app::OrderedJson body{{"clientId", client_id},
                          {"clientSecret", client_secret},
                          {"subscriptions", app::OrderedJson::array({subscription})},
                          {"ua", "vexalo-work/remote-relay"}};
    // With `replace`, invalid UTF-8 in an argument becomes U+FFFD; the default handler would throw
    // instead.
    return body.dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace);
}

util::Result<DingtalkStreamOpenResponse> fetch_dingtalk_stream_open(const std::string& open_base_url,
                                                                    const std::string& client_id,
                                                                    const std::string& client_secret) {
    const std::string url = open_base_url + "/v1.0/gateway/connections/open";
    // Selects the error wording: whether the failure came while reading the answer or while making
    // the request.
    bool in_body = false;
    auto response = post_relay_json(15, url, build_dingtalk_stream_open_body(client_id, client_secret),
                                    {{"Accept", "application/json"}}, &in_body);
    if (!response) {
        // Handed on unchanged, without a prefix, so the caller can still recognise the error kind.
        if (response.kind() == util::ErrorKind::ProxyConfig) return response.take_error();
        std::string cause = clean_transport_error(response.error(), url);
        // An empty text is found at position 0 every time, so without this test the loop would not
        // end for an empty secret.
        if (!client_secret.empty())
            for (std::size_t p; (p = cause.find(client_secret)) != std::string::npos;)
                cause.replace(p, client_secret.size(), "***");
        return util::err((in_body ? "读取钉钉 Stream 响应失败: " : "请求钉钉 Stream 接入地址失败: ") + cause);
    }
    const std::string preview = preview_text(util::utf8_lossy(response->body), 180);
    if (!is_http_success(response->status))
        return util::err("钉钉 Stream 接入地址请求失败，HTTP " + std::to_string(response->status) + "：" + preview);
    auto parse_error = [&] { return util::err("钉钉 Stream 响应解析失败：" + preview); };
    auto root = strict_json::parse(response->body);
    if (!root || !root->is_object()) return parse_error();
    auto endpoint = strict_json::defaulted_text(*root, "endpoint");
    auto ticket = strict_json::defaulted_text(*root, "ticket");
    auto code = strict_json::optional_text(*root, "code");
    auto message = strict_json::optional_text(*root, "message");
    auto expire = strict_json::optional_i64(*root, "expireTime");
    auto expiration = strict_json::optional_i64(*root, "expirationTime");
    // One field of an unusable type rejects the whole answer, even an expiry that is merely
    // informative in the result.
    if (!endpoint || !ticket || !code || !message || !expire || !expiration) return parse_error();
    // A well-formed answer without a usable endpoint or ticket is reported in the platform's own
    // words: code "E1" and message "bad" give "code=E1，bad", and a missing code shows as
    // "unknown".
    if (util::is_blank(*endpoint) || util::is_blank(*ticket))
        return util::err("获取钉钉 Stream 地址失败：code=" + code->value_or("unknown") + "，" +
                         message->value_or("未返回 endpoint/ticket"));
    // Filled by position; the last two members have the same type, so swapping them would compile
    // unnoticed.
    return DingtalkStreamOpenResponse{*endpoint, *ticket, *code, *message, *expire, *expiration};
}

util::Status send_dingtalk_reply(const std::string& session_webhook, const std::string& text) {
    // Longer replies are cut to 3200 characters, not split into several messages.
    app::OrderedJson content{{"content", truncate_chars(text, 3200)}};
    app::OrderedJson body{{"msgtype", "text"}, {"text", content}};
    bool in_body = false;
    auto response = post_relay_json(20, session_webhook,
                                    body.dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace),
                                    {{"Accept", "*/*"}}, &in_body);
    if (!response) {
        if (response.kind() == util::ErrorKind::ProxyConfig) return response.take_error();
        return util::err((in_body ? "读取钉钉会话 Webhook 响应失败: " : "调用钉钉会话 Webhook 失败: ") +
                         clean_transport_error(response.error(), session_webhook));
    }
    if (!is_http_success(response->status))
        return util::err("钉钉会话 Webhook HTTP " + std::to_string(response->status) + "：" +
                         preview_text(util::utf8_lossy(response->body), 180));
    auto root = strict_json::parse(response->body);
    if (!root) return {};  // a 2xx answer that is not JSON counts as delivered
    // A 2xx status is not enough, because the body can still carry an error code.
    return validate_dingtalk_webhook_result(*root);
}

// Transport errors, HTTP errors and error codes in the body all lead to the second attempt, which
// follows without a wait. If both fail, the caller gets both texts joined, the first failure in
// front.
util::Status send_dingtalk_reply_with_retry(const std::string& session_webhook, const std::string& text) {
    auto first = send_dingtalk_reply(session_webhook, text);
    if (first) return first;
    auto second = send_dingtalk_reply(session_webhook, text);
    if (second) return second;
    return util::err(first.error() + "；重试仍失败：" + second.error());
}

}  // namespace remote_chat::protocol
