// The chat commands: the single answer, the streamed turn with its events to the page, its stop,
// and the folders a session may attach from. Each reads its arguments and hands them to the engine.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "commands/turn_reply.hpp"
#include "engine/engine.hpp"

namespace commands {

namespace {

// The turn's answer is the reply envelope (commands/turn_reply.hpp) around a ChatAssistantResponse.
app::Reply<engine::ChatAssistantResponse> chat_assistant(const engine::ChatAssistantRequest& req) {
    return to_response(engine::chat_once(req));
}

app::Reply<engine::ChatAssistantResponse> chat_assistant_stream(const app::AppHandle& app,
                                                                const engine::ChatAssistantRequest& req) {
    engine::TurnRequest request{.chat = req, .app = app};
    return to_response(engine::run_turn(request, engine::page_sink()));
}

util::Result<std::vector<std::string>> list_attachment_allowed_roots(const std::optional<std::string>& session_id) {
    return engine::list_attachment_allowed_roots(session_id);
}

util::Result<std::vector<std::string>> check_attachments_text(const std::vector<std::string>& paths) {
    return engine::attachments_not_text(paths);
}

util::Status cancel_chat_assistant_stream(const std::string& request_id) {
    return engine::cancel_turn(request_id);
}

}  // namespace

// The chat request is read by its table, with the null refusals first (engine/chat.hpp).
void register_chat_commands(app::CommandTable& table) {
    using namespace app::arg;
    table.add_sync("chat_assistant",
                   app::args(record<engine::ChatAssistantRequest>("req", engine::read_chat_assistant_request)),
                   chat_assistant);
    table.add_sync("list_attachment_allowed_roots", app::args(opt_text("sessionId")), list_attachment_allowed_roots);
    table.add_sync("check_attachments_text", app::args(text_list("paths")), check_attachments_text);
}

void register_chat_stream_commands(app::CommandTable& table) {
    using namespace app::arg;
    table.add_async(
        "chat_assistant_stream",
        app::args(app_handle(), record<engine::ChatAssistantRequest>("req", engine::read_chat_assistant_request)),
        chat_assistant_stream);
}

void register_chat_stream_cancel_commands(app::CommandTable& table) {
    table.add_sync("cancel_chat_assistant_stream", app::args(app::arg::text("requestId")),
                   cancel_chat_assistant_stream);
}

}  // namespace commands
