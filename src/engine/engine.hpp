#pragma once
// The conversation engine's interface for every caller: the page's commands, the scheduler, the
// heartbeat runs and the remote relay start turns the same way.
//
// A streamed turn answers a user message in model rounds (in agent mode with tool calls, approvals,
// clarifications and pet runs between them), sends its "chat-stream-" events to a sink, stores the
// exchange in its session and ends with a TurnOutcome. It runs on the calling thread (a thread of
// the pool for blocking work) until it ends; nothing is thrown. A caller without a window passes a
// CollectingSink and reads the events afterwards, or a sink of its own that forwards them.
//
// A headless turn:
//     engine::TurnRequest request{.chat = {.content = "你好", .mode = "agent", .session_id = id}};
//     engine::CollectingSink sink;
//     engine::TurnOutcome outcome = engine::run_turn(request, sink);
//     if (!outcome.ok) log(outcome.error);     // outcome.response names the stored session
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "app/json.hpp"
#include "engine/chat.hpp"
#include "engine/sink.hpp"
#include "engine/tool_approval.hpp"
#include "util/result.hpp"

namespace engine {

struct TurnRequest {
    ChatAssistantRequest chat;  // as read from the page, the relay or the scheduler
    // The window, for Python code handed to the page's runner; empty when there is no window (such
    // a run then fails as the sandbox reports it).
    app::AppHandle app;
};

// Runs one streamed turn to its end. Validation failures end it at once with nothing sent and
// nothing stored.
TurnOutcome run_turn(const TurnRequest& request, TurnSink& sink);

// One blocking model answer without tools and without events, stored in the session like a turn
// ("chat" mode only; an agent-mode request is refused and stored as such). Needs no window.
TurnOutcome chat_once(const ChatAssistantRequest& request);

// Stops the running turn of that request id (and drops the command approvals granted to it);
// "request_id 不能为空" for a blank id, ok for an unknown one.
util::Status cancel_turn(std::string_view request_id);

// The user's answer to a tool call waiting for approval (see tool_approval.hpp for the scopes).
util::Status answer_approval(std::string_view request_id, std::string_view call_id, ApprovalDecision decision,
                             ToolApprovalScope scope = ToolApprovalScope::Once);

// The user's answer to a question of the turn (ask_clarification) or of one of its pets.
util::Status answer_clarification(std::string_view request_id, std::string_view call_id, std::string answer);
util::Status answer_pet_clarification(std::string_view request_id, std::string_view call_id,
                                      std::string answer);

}  // namespace engine
