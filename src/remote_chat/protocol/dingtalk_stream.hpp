#pragma once
// The DingTalk stream-mode records: the connection address with its ticket, the inbound JSON frame,
// its acknowledgement, the bot-message callback read into a message ready for handling, the
// judgement of a session-webhook answer and the message as the origin of a chat turn. Readers are
// strict (exact keys, no repeats, typed values). Pure functions; callable from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json.hpp"
#include "remote_chat/protocol/feishu_events.hpp"
#include "util/result.hpp"

namespace remote_chat::protocol {

inline constexpr const char* kDingtalkBotTopic = "/v1.0/im/bot/messages/get";

struct DingtalkStreamFrame {
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;
    app::Json data;  // null when absent
    // The first header with this exact key.
    std::optional<std::string> header(std::string_view key) const;
};

struct IncomingDingtalkMessage {
    std::string event_id;
    std::string message_id;
    std::string chat_id;
    std::string message_type;
    std::string text;
    std::string session_webhook;
    // The callback's sender ids, when given (the allow-list matches either).
    std::optional<std::string> sender_staff_id;
    std::optional<std::string> sender_id;
};

// Where peer-supplied addresses are judged: the base URL's domain, and whether loopback (and the
// plain schemes) may be used, which only a loopback VEXALO_DINGTALK_OPEN_BASE_URL allows.
struct DingtalkPeerPolicy {
    std::string open_base_url;
    bool loopback_allowed = false;
};
DingtalkPeerPolicy dingtalk_peer_policy(const std::string& open_base_url);
bool is_trusted_dingtalk_endpoint(const std::string& endpoint, const DingtalkPeerPolicy& policy);
bool is_trusted_dingtalk_webhook(const std::string& webhook, const DingtalkPeerPolicy& policy);

util::Result<std::string> dingtalk_ws_url_with_ticket(const std::string& endpoint, const std::string& ticket);

util::Result<DingtalkStreamFrame> parse_dingtalk_stream_frame(std::string_view text);
std::optional<std::string> dingtalk_frame_message_id(const DingtalkStreamFrame& frame);
std::string dingtalk_ack_data_text(const DingtalkStreamFrame& frame);
std::string build_dingtalk_ack_text(const std::string& message_id, std::int64_t code, const std::string& message,
                                    const std::string& data);
bool should_record_dingtalk_ignored(const DingtalkStreamFrame& frame);
bool is_dingtalk_disconnect(const DingtalkStreamFrame& frame);

// An error text, nothing (not a message to answer), or the message. The webhook is judged by `policy`.
using ParsedDingtalkMessage = util::Result<std::optional<IncomingDingtalkMessage>>;
ParsedDingtalkMessage parse_dingtalk_incoming_message(const DingtalkStreamFrame& frame,
                                                      const DingtalkPeerPolicy& policy);

std::string dingtalk_result_message(const app::Json& value);
util::Status validate_dingtalk_webhook_result(const app::Json& value);

// "dingtalk_remote", "远程·钉钉", "dingtalk" and the message's ids, as for Feishu.
session::ChatSourceContext build_dingtalk_chat_source_context(const IncomingDingtalkMessage& message);

}  // namespace remote_chat::protocol
