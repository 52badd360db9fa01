#pragma once
// The Feishu open-platform calls of the relay: the long-connection endpoint, the tenant token
// (cached in the worker's conversation state) and the message reply with one retry. Blocking,
// on the worker's thread. No secret, token or URL query reaches an error text.
#include <optional>
#include <string>

#include "remote_chat/conversation_state.hpp"
#include "remote_chat/ws_runtime_config.hpp"
#include "util/result.hpp"

namespace remote_chat {

// What a relay worker is given besides its stop receiver; the plain secret lives only here.
struct RelayWorkerConfig {
    std::string app_id;
    std::string app_secret;
    std::string open_base_url;
    std::string relay_mode;                       // effective: "chat" or "agent"
    std::vector<std::string> allowed_sender_ids;  // senders whose turns may use tools
};

}  // namespace remote_chat

namespace remote_chat::protocol {

struct FeishuWsEndpoint {
    std::string url;
    std::optional<FeishuWsClientConfig> client_config;
};

util::Result<FeishuWsEndpoint> fetch_feishu_ws_endpoint(const std::string& app_id,
                                                        const std::string& app_secret,
                                                        const std::string& open_base_url);
util::Result<std::string> ensure_tenant_access_token(const RelayWorkerConfig& config,
                                                     RelayConversationState& state);
util::Status send_feishu_reply(const RelayWorkerConfig& config, const std::string& token,
                               const std::string& message_id, const std::string& text);
util::Status send_reply_with_retry(const RelayWorkerConfig& config, RelayConversationState& state,
                                   const std::string& message_id, const std::string& text);

// Whether a long-connection URL from the platform may be used: wss:// on the base URL's host or a
// host under its last two labels; ws:// and loopback only while VEXALO_FEISHU_OPEN_BASE_URL points at
// a loopback address.
bool is_trusted_ws_url(const std::string& ws_url, const std::string& open_base_url);

// The signed 32-bit "service_id" query value of the URL; 0 when absent or not a number.
std::int32_t service_id_of(const std::string& ws_url);

}  // namespace remote_chat::protocol
