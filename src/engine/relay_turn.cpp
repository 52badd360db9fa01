#include "engine/relay_turn.hpp"

#include "engine/engine.hpp"

namespace engine {

TurnOutcome run_relay_turn(const app::AppHandle& app, ChatAssistantRequest chat) {
    return run_turn(TurnRequest{.chat = std::move(chat), .app = app}, page_sink());
}

}  // namespace engine
