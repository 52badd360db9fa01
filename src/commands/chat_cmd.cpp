// The chat commands: the single answer, the streamed turn, its stop and the attachment folders.
// Each reads its arguments and hands them to the engine, which answers.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "engine/chat.hpp"
#include "engine/turn.hpp"
#include "engine/turn_entry.hpp"

namespace commands {

void register_chat_commands(app::CommandTable& table) {
    table.add_sync(
        "chat_assistant",
        {app::arg::record<engine::ChatAssistantRequest>("req", engine::read_chat_assistant_request)},
        [](const app::Args& a) { return engine::chat_assistant(a.record<engine::ChatAssistantRequest>(0)); });
    table.add_sync("list_attachment_allowed_roots", {app::arg::opt_text("sessionId")},
                   [](const app::Args& a) { return engine::list_attachment_allowed_roots(a.opt_text(0)); });
}

void register_chat_stream_commands(app::CommandTable& table) {
    table.add_async("chat_assistant_stream",
                    {app::arg::app_handle(),
                     app::arg::record<engine::ChatAssistantRequest>("req", engine::read_chat_assistant_request)},
                    [](const app::Args& a) {
                        return engine::chat_assistant_stream_inner(a.app(),
                                                                   a.record<engine::ChatAssistantRequest>(1));
                    });
}

void register_chat_stream_cancel_commands(app::CommandTable& table) {
    table.add_sync("cancel_chat_assistant_stream", {app::arg::text("requestId")},
                   [](const app::Args& a) { return engine::cancel_chat_assistant_stream(a.text(0)); });
}

}  // namespace commands
