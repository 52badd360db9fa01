#include "engine/relay_turn.hpp"

#include "engine/engine.hpp"

namespace engine {

remote_chat::handler::RelayTurnResult run_relay_turn(const app::AppHandle& app,
                                                     const remote_chat::handler::RelayTurnRequest& turn) {
    TurnRequest request{.chat = {}, .app = app};
    ChatAssistantRequest& chat = request.chat;
    chat.content = turn.content;
    chat.mode = turn.mode;
    chat.session_id = turn.session_id;
    for (const auto& h : turn.history) chat.history.push_back({h.role, h.content});
    chat.source = ChatSourceContext{.source = turn.source.source,
                                    .source_label = turn.source.source_label,
                                    .source_platform = turn.source.source_platform,
                                    .source_chat_id = turn.source.source_chat_id,
                                    .source_message_id = turn.source.source_message_id,
                                    .source_event_id = turn.source.source_event_id,
                                    .sender_allowed = turn.sender_allowed};
    TurnOutcome outcome = run_turn(request, page_sink());
    remote_chat::handler::RelayTurnResult result;
    result.ok = outcome.ok;
    result.error = outcome.error;
    if (outcome.response) {
        result.has_data = true;
        result.reply = outcome.response->reply;
        result.session_id = outcome.response->session_id;
    }
    return result;
}

}  // namespace engine
