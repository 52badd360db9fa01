#pragma once
// The Feishu event payload read into a user message ready for handling, or nothing (an event to
// ignore), or an error text; and the message as the origin of a chat turn. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "session/chat_source.hpp"
#include "util/result.hpp"

namespace remote_chat::protocol {

struct FeishuSenderIds {
    std::optional<std::string> open_id;
    std::optional<std::string> user_id;
    std::optional<std::string> union_id;
};

struct IncomingUserMessage {
    std::string event_id;
    std::string message_id;
    std::string chat_id;
    std::string message_type;
    std::string text;
    std::optional<FeishuSenderIds> sender_id;  // event.sender.sender_id, when given
};

// An error text, nothing, or the message.
using ParsedEvent = util::Result<std::optional<IncomingUserMessage>>;
ParsedEvent parse_incoming_user_message(std::string_view payload);

// "feishu_remote", "远程·飞书", "feishu" and the message's chat, message and event ids; whether the
// sender is listed is the handler's to add.
session::ChatSourceContext build_chat_source_context(const IncomingUserMessage& message);

}  // namespace remote_chat::protocol
