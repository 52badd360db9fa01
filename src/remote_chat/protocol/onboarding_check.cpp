/*
 * Tries a bot's credentials by fetching a long-connection address with them and opening a
 * WebSocket there. Both checks parse the address and test it against the trust rule before
 * connecting, read the ids out of it, and end in the shared handshake_and_hang_up. A result is
 * returned only after the handshake succeeds, so ids found in the address are not reported for a
 * failed check.
 */
#include "remote_chat/protocol/onboarding_check.hpp"

#include "network/websocket.hpp"
#include "remote_chat/protocol/dingtalk_api.hpp"
#include "remote_chat/protocol/dingtalk_stream.hpp"
#include "remote_chat/protocol/feishu_api.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace remote_chat::protocol {

namespace {

// Handshake, then a closing handshake of at most 2 seconds whose outcome is ignored.
util::Status handshake_and_hang_up(const std::string& url) {
    network::WebSocketOptions options{.url = url};
    options.handshake_timeout = std::chrono::seconds(15);
    options.close_timeout = std::chrono::seconds(2);
    auto ws = network::WebSocket::connect(options);
    // The error may quote the address, whose query can hold a secret such as the DingTalk ticket.
    if (!ws) return util::err(util::url::redact_query_values_in(ws.error(), url));
    (void)(*ws)->close();
    return {};
}

}  // namespace

std::string url_without_query(const std::string& url) {
    auto parsed = util::url::parse(url);
    if (!parsed) return url;
    parsed->query.reset();
    parsed->fragment.reset();
    return util::url::serialize_url(*parsed);
}

util::Result<OnboardingCheck> verify_feishu_websocket(const std::string& open_base_url, const std::string& app_id,
                                                      const std::string& app_secret) {
    auto endpoint = VX_TRY(fetch_feishu_ws_endpoint(app_id, app_secret, open_base_url));
    const std::string url = endpoint.url;
    auto parsed = util::url::parse(url);
    if (!parsed) return util::err("飞书返回的 WebSocket 地址格式无效");
    // Must come before the handshake, which would otherwise contact whatever host the answer
    // names.
    if (!is_trusted_ws_url(url, open_base_url)) return util::err("飞书返回的 WebSocket 地址不受信任");
    OnboardingCheck check;
    check.endpoint_url = url;
    // Without a query both ids stay empty and the check goes on.
    if (parsed->query) {
        check.connection_id = util::url::query_param(*parsed->query, "device_id");
        check.service_id = util::url::query_param(*parsed->query, "service_id");
    }
    VX_TRY_PREFIXED("WebSocket 握手失败: ", handshake_and_hang_up(url));
    return check;
}

util::Result<OnboardingCheck> verify_dingtalk_stream(const std::string& open_base_url, const std::string& app_id,
                                                     const std::string& app_secret) {
    auto open = VX_TRY(fetch_dingtalk_stream_open(open_base_url, app_id, app_secret));
    // Two forms are kept: the trimmed endpoint for the trust rule and the result, and `url` with
    // the ticket for the handshake alone.
    const std::string endpoint = util::trim_copy(open.endpoint);
    auto url = VX_TRY(dingtalk_ws_url_with_ticket(endpoint, open.ticket));
    auto parsed = util::url::parse(url);
    if (!parsed) return util::err("钉钉返回的 Stream endpoint 格式无效");
    if (!is_trusted_dingtalk_endpoint(endpoint, dingtalk_peer_policy(open_base_url)))
        return util::err("钉钉返回的 Stream endpoint 不受信任");
    OnboardingCheck check;
    check.endpoint_url = endpoint;
    // The id is the last path segment: "/a/b" gives "b", and a path ending in a slash gives an
    // empty id.
    if (!parsed->path.empty() && parsed->path.front() == '/')
        check.connection_id = parsed->path.substr(parsed->path.rfind('/') + 1);
    if (parsed->query) check.service_id = util::url::query_param(*parsed->query, "service_id");
    VX_TRY_PREFIXED("钉钉 Stream 握手失败: ", handshake_and_hang_up(url));
    return check;
}

}  // namespace remote_chat::protocol
