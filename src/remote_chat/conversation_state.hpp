#pragma once
// What a platform's relay remembers across messages and restarts: which session serves each chat,
// each chat's recent exchange (handed to the next turn as history), the message ids already
// handled, and replies produced but not yet delivered. One TOML file per platform in the settings
// folder. The running worker owns the state (no lock); it loads it once and writes it back after
// every handled message.
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace remote_chat {

struct HistoryMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    // Keys a newer version wrote into the entry, with their values as TOML text: written back
    // after ours (so with the other `unknown_keys` below).
    std::vector<std::pair<std::string, std::string>> unknown_keys{};
};

struct PendingRemoteReply {
    std::string chat_id;
    std::string user_text;
    std::string assistant_reply;
    std::optional<std::string> session_id{};
    bool local_failed = false;
    std::optional<std::string> event_id{};
    std::optional<std::string> updated_at{};
    std::vector<std::pair<std::string, std::string>> unknown_keys{};
};

// The tenant token of the Feishu open platform, cached for the worker's run (never stored).
struct TenantTokenCache {
    std::string token;
    std::chrono::steady_clock::time_point expires_at{};
};

struct RelayConversationState {
    std::deque<std::string> seen_message_order;  // oldest first, at most 4000
    std::set<std::string> seen_message_set;
    // Keyed by conversation: the chat id for listed senders, "<chat id>#<sender id>" for each
    // unlisted one (handler::conversation_key); the file keeps the keys as "chats" entries.
    std::map<std::string, std::vector<HistoryMessage>> chat_histories;  // at most 24 a chat
    std::map<std::string, std::string> chat_session_ids;
    std::map<std::string, PendingRemoteReply> pending_replies;  // by incoming message id
    std::optional<TenantTokenCache> tenant_token;
    // The conversations of unlisted senders (their keys hold '#'), least recently used first; past
    // kStrangerChatLimit the oldest is forgotten, and past kStrangerSessionLimit the older ones lose
    // their session, which goes to `retired_sessions` for the handler to remove.
    std::list<std::string> stranger_order;
    std::vector<std::string> retired_sessions;
    // Set by a worker whose connection loop writes the state once its queue of messages is served
    // (flush_relay_state) rather than after each message; `unsaved` says a write is owed.
    bool defer_saves = false;
    bool unsaved = false;
    // The platform's file existed but could not be used: the next persist keeps it as "<file>.bak".
    mutable bool back_up_unusable_file = false;
    // What a newer version wrote at the top of the file and into each chat's table.
    std::vector<std::pair<std::string, std::string>> unknown_keys;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> chat_unknown_keys;
};

inline constexpr std::size_t kSeenMessageLimit = 4000;
inline constexpr std::size_t kChatHistoryLimit = 24;
// Unlisted senders: how many conversations and sessions are kept, and how much of each exchange.
inline constexpr std::size_t kStrangerChatLimit = 200;
inline constexpr std::size_t kStrangerSessionLimit = 20;
inline constexpr std::size_t kStrangerHistoryLimit = 8;
inline constexpr std::size_t kStrangerHistoryChars = 2000;

// Whether a conversation key is an unlisted sender's (see handler::conversation_key).
bool is_stranger_key(std::string_view key);

std::filesystem::path remote_conversation_store_path(std::string_view platform);

// Never fails: a missing, unreadable or unparsable file gives the empty state. An unusable file is
// kept: the first persist afterwards renames it to "<file>.bak" before writing.
RelayConversationState load_relay_conversation_state(std::string_view platform);

// Writes the platform's file; "保存远程会话上下文失败: " + cause.
util::Status persist_relay_conversation_state(const RelayConversationState& state,
                                              std::string_view relay_mode, std::string_view platform);

// The file text of a state, with `now` on every chat, pending reply and the store.
std::string serialize_conversation_state(const RelayConversationState& state, std::string_view relay_mode,
                                         const std::string& now);

// The stranger conversations of a loaded state in the recency list (the order the file kept), the
// limits applied.
void order_strangers_after_load(RelayConversationState& state, const std::vector<std::string>& stored_order);

namespace protocol {
void mark_message_seen(RelayConversationState& state, const std::string& message_id);
void append_chat_history(RelayConversationState& state, const std::string& chat_id,
                         const std::string& user_text, const std::optional<std::string>& assistant_reply);
}  // namespace protocol

}  // namespace remote_chat
