#pragma once
// The entry of a streamed turn before anything is registered or stored: its request id and the
// checked input. The streamed turn continues from here with the working folder, the cancellation
// entry and the set-up.
#include <string>
#include <variant>

#include "engine/chat.hpp"

namespace engine {

struct StreamTurnStart {
    std::string request_id;  // the request's, trimmed, or a new UUID
    ValidatedChatInput input;
};

// Logs the start of the request and validates it. A failed validation gives the envelope the
// command answers with: no event is sent and nothing is stored.
std::variant<StreamTurnStart, TurnOutcome> begin_chat_stream_turn(const ChatAssistantRequest& request);

}  // namespace engine
