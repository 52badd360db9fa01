// The chat commands: the single answer, the streamed turn with its events to the page, its stop,
// and the folders a session may attach from. Each reads its arguments and hands them to the engine.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "commands/turn_reply.hpp"
#include "engine/engine.hpp"

namespace commands {

namespace {

app::ApiResponse chat_assistant_stream(const app::Args& args) {
    engine::TurnRequest request{.chat = args.record<engine::ChatAssistantRequest>(1), .app = args.app()};
    return to_response(engine::run_turn(request, engine::page_sink()));
}

}  // namespace

void register_chat_commands(app::CommandTable& table) {
    table.add_sync(
        "chat_assistant",
        {app::arg::record<engine::ChatAssistantRequest>("req", engine::read_chat_assistant_request)},
        [](const app::Args& a) {
            return to_response(engine::chat_once(a.record<engine::ChatAssistantRequest>(0)));
        });
    table.add_sync("list_attachment_allowed_roots", {app::arg::opt_text("sessionId")},
                   [](const app::Args& a) {
                       auto roots = engine::list_attachment_allowed_roots(a.opt_text(0));
                       if (!roots.ok()) return app::ApiResponse::error_text(roots.error());
                       return app::ApiResponse::success(app::OrderedJson(*roots));
                   });
}

void register_chat_stream_commands(app::CommandTable& table) {
    table.add_async("chat_assistant_stream",
                    {app::arg::app_handle(), app::arg::record<engine::ChatAssistantRequest>(
                                                 "req", engine::read_chat_assistant_request)},
                    chat_assistant_stream);
}

void register_chat_stream_cancel_commands(app::CommandTable& table) {
    table.add_sync("cancel_chat_assistant_stream", {app::arg::text("requestId")},
                   [](const app::Args& a) { return app::ApiResponse::from(engine::cancel_turn(a.text(0))); });
}

}  // namespace commands
