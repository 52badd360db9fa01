#pragma once
// The DingTalk open-platform calls of the relay: opening a stream connection (endpoint and one-time
// ticket) and posting a text reply to a message's session webhook, with one immediate retry.
// Blocking, on the worker's thread. No secret, ticket or URL query reaches an error text.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace remote_chat::protocol {

struct DingtalkStreamOpenResponse {
    std::string endpoint;
    std::string ticket;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::int64_t> expire_time;
    std::optional<std::int64_t> expiration_time;
};

// The body of the stream-open call (client id and secret, the bot subscription, the client name).
std::string build_dingtalk_stream_open_body(const std::string& client_id, const std::string& client_secret);

util::Result<DingtalkStreamOpenResponse> fetch_dingtalk_stream_open(const std::string& open_base_url,
                                                                    const std::string& client_id,
                                                                    const std::string& client_secret);
util::Status send_dingtalk_reply(const std::string& session_webhook, const std::string& text);
util::Status send_dingtalk_reply_with_retry(const std::string& session_webhook, const std::string& text);

}  // namespace remote_chat::protocol
