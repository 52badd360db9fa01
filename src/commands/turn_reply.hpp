#pragma once
// The envelope a chat command answers a turn's outcome with: ok with the response record as data,
// or ok false with the error and, when the turn stored something, the response record beside it.
// Shared by the single answer and the streamed turn, so both answer alike.
#include "app/envelope.hpp"
#include "engine/chat.hpp"

namespace commands {

// The rvalue form moves the reply into the envelope instead of copying it.
app::ApiResponse to_response(const engine::TurnOutcome& outcome);
app::ApiResponse to_response(engine::TurnOutcome&& outcome);

}  // namespace commands
