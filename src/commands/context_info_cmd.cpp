// The context commands' rows: get_session_context_info (the tokens a session's context has used, with
// what its compression covers) and compress_session_context (see commands/context_cmd.hpp).
#include "app/dispatch.hpp"
#include "commands/context_cmd.hpp"
#include "session/session.hpp"

namespace commands {

void register_context_info_commands(app::CommandTable& t) {
    t.add_sync("get_session_context_info", {app::arg::text("sessionId")}, [](const app::Args& a) {
        auto info = session::get_session_context_info(a.text(0));
        if (!info.ok()) return app::ApiResponse::error_text(info.error());
        return app::ApiResponse::success(session::session_context_info_json(*info));
    });
    t.add_async("compress_session_context",
                app::args(app::arg::record<context::CompressContextRequest>(
                    "req", context::read_compress_context_request)),
                context::compress_session_context);
}

}  // namespace commands
