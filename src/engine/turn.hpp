#pragma once
// The streamed chat turn: the user's message answered by the model in one or more rounds (in agent
// mode with tool calls, approvals and clarifications between them), streamed to the page as
// "chat-stream-" events, stored in its session and answered with one envelope.
#include "app/args.hpp"
#include "app/envelope.hpp"
#include "engine/chat.hpp"

namespace engine {

// Runs one turn to its end on the calling thread (a thread of the pool for blocking work). Never
// fails otherwise: every failure is an answer with ok false. Also the entry of the remote relay.
app::ApiResponse chat_assistant_stream_inner(const app::AppHandle& app,
                                             const ChatAssistantRequest& request);

}  // namespace engine
