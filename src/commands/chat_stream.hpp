#pragma once
// The streamed chat turn: the user's message answered by the model in one or more rounds (in agent
// mode with tool calls, approvals and clarifications between them), streamed to the page as
// "chat-stream-" events, stored in its session and answered with one envelope.
#include "app/args.hpp"
#include "app/envelope.hpp"
#include "commands/chat.hpp"

namespace app {
class CommandTable;
}

namespace commands {
void register_chat_stream_commands(app::CommandTable& table);
}

namespace commands::chat_stream {

// Runs one turn to its end on the calling thread (a thread of the pool for blocking work). Never
// fails otherwise: every failure is an answer with ok false. Also the entry of the remote relay.
app::ApiResponse chat_assistant_stream_inner(const app::AppHandle& app,
                                             const chat::ChatAssistantRequest& request);

}  // namespace commands::chat_stream
