#pragma once
// The engine's side of the memory maintenance: which finished turns may teach the memory, the
// hand-off of an exchange, the start-up replay, and one direct run for the forced update. Each
// entry installs the engine services the maintenance needs (core files, persona, text-file cache,
// the blocking pool, the retry rule) before its first use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat.hpp"
#include "session/session.hpp"
#include "util/result.hpp"

namespace engine {

// One finished exchange and where its turn came from.
struct TurnMaintenance {
    std::string mode;
    std::string session_id;
    std::string user_content;
    std::string assistant_reply;
    std::optional<std::string> workspace_id;
    std::optional<std::string> character_id;
    // The turn's `source` ("heartbeat", "scheduler", "feishu_remote", …); absent for the window.
    std::optional<std::string> source;
    // Set by the relay: the remote sender is on the owner's allow-list. Absent means not listed.
    std::optional<bool> sender_allowed;
};

// Whether a turn of this source may queue maintenance. Scheduled and heartbeat prompts are task
// instructions repeated on every run, not the user's words; a relayed turn ("…_remote") speaks for a
// remote sender and counts only when that sender is listed.
bool turn_may_teach_memory(const std::optional<std::string>& source,
                           const std::optional<bool>& sender_allowed);

// The gate, then the marker and the debounced run. Never fails, never calls a model.
void queue_turn_maintenance(const TurnMaintenance& turn);
// The record of a finished turn, with its origin taken from the request's source context.
TurnMaintenance turn_maintenance(std::string_view mode, std::string_view session_id,
                                 std::string_view user_content, std::string_view assistant_reply,
                                 std::string_view workspace, const std::optional<std::string>& character_id,
                                 const std::optional<ChatSourceContext>& source);

// The setup step's replay of markers left by the previous run.
void run_pending_maintenance_compensation();

// One run now (the forced update): the model's rewrite of the character's files.
util::Status run_memory_soul_maintenance_now(std::string_view session_id,
                                             const std::vector<session::HistoryMessage>& history,
                                             std::string_view user_text, std::string_view reply_text,
                                             const std::optional<std::string>& character_id);

}  // namespace engine
