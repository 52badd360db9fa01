#pragma once
// The entry of a streamed turn before anything is registered or stored: its request id and the
// checked input. The streamed turn continues from here with the working folder, the cancellation
// entry and the set-up.
#include <string>
#include <variant>

#include "app/envelope.hpp"
#include "engine/chat.hpp"

namespace engine {

struct StreamTurnStart {
    std::string request_id;  // the request's, trimmed, or a new UUID
    ValidatedChatInput input;
};

// Logs the start of the request and validates it. A failed validation gives the envelope the
// command answers with: no event is sent and nothing is stored.
std::variant<StreamTurnStart, app::ApiResponse> begin_chat_stream_turn(
    const ChatAssistantRequest& request);

// The stop command: "request_id 不能为空" for a blank id; otherwise the command approvals granted to
// the trimmed id are dropped and its turn (if any) is stopped, and the answer is ok either way.
app::ApiResponse cancel_chat_assistant_stream(const std::string& request_id);

}  // namespace engine
