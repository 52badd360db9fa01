#pragma once
// A relayed message (Feishu, DingTalk) as a streamed turn of the engine. Its events go to the
// page's broadcast, as for a turn the user started in the window, so an open window shows it.
#include "app/args.hpp"
#include "remote_chat/handler/relay_turn.hpp"

namespace engine {

// Runs the turn to its end on the calling thread and gives the relay its answer.
remote_chat::handler::RelayTurnResult run_relay_turn(const app::AppHandle& app,
                                                     const remote_chat::handler::RelayTurnRequest& turn);

}  // namespace engine
