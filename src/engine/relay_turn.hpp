#pragma once
// A relayed message (Feishu, DingTalk) as a streamed turn of the engine. Its events go to the
// page's broadcast, as for a turn the user started in the window, so an open window shows it.
#include "app/args.hpp"
#include "engine/chat.hpp"

namespace engine {

// Runs the turn to its end on the calling thread. `chat.source` names the platform and whether the
// sender is listed.
TurnOutcome run_relay_turn(const app::AppHandle& app, ChatAssistantRequest chat);

}  // namespace engine
