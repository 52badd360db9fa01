#pragma once
// Where a chat turn comes from, as its caller describes it: nothing for the window, the scheduler or
// a heartbeat with their task or character, or a relayed chat message (Feishu, DingTalk) with its
// chat, message and event ids. The one record every border passes on whole: the relay builds it
// from the platform's message, the engine's turn reads it, and the session and the usage event
// keep a cleaned copy (SessionSourceMetadata, the stat record's source fields).
#include <optional>
#include <string>

namespace session {

struct ChatSourceContext {
    std::optional<std::string> source;
    std::optional<std::string> source_label;
    std::optional<std::string> source_platform;
    std::optional<std::string> source_chat_id;
    std::optional<std::string> source_message_id;
    std::optional<std::string> source_event_id;
    // Relayed turns: whether the sender is on the owner's list. Kept in memory only; memory
    // extraction and maintenance skip turns where it is false.
    std::optional<bool> sender_allowed;
};

}  // namespace session
