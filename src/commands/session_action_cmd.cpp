// Actions on one session from the window: rename, pin, delete and archive (optionally with the
// session's forks), and the default session of a character.
#include "app/dispatch.hpp"
#include "commands/session_cmd.hpp"
#include "session/session.hpp"

using app::ApiResponse;

namespace commands {

void register_session_action_cmd_commands(app::CommandTable& t) {
    using namespace app::arg;
    t.add_sync("rename_session_cmd", {text("sessionId"), text("title")}, [](const app::Args& a) {
        return ApiResponse::from(session::rename_session(a.text(0), a.text(1)), "重命名会话失败: ");
    });
    t.add_sync("set_session_pinned_cmd", {text("sessionId"), boolean("pinned")}, [](const app::Args& a) {
        return ApiResponse::from(session::set_session_pinned(a.text(0), a.boolean(1)),
                                 "更新会话置顶状态失败: ");
    });
    t.add_sync("delete_session_cmd", {text("sessionId"), opt_boolean("cascade")}, [](const app::Args& a) {
        return ApiResponse::from(
            session::remove_session_cascading(a.text(0), a.opt_boolean(1).value_or(false), false),
            "删除会话失败: ");
    });
    t.add_sync("archive_session_cmd", {text("sessionId"), opt_boolean("cascade")}, [](const app::Args& a) {
        return ApiResponse::from(
            session::remove_session_cascading(a.text(0), a.opt_boolean(1).value_or(false), true),
            "归档会话失败: ");
    });
    t.add_sync("get_default_session_cmd", {text("characterId")}, [](const app::Args& a) {
        auto info = session::get_or_create_default_session(a.text(0));
        if (!info.ok()) return ApiResponse::error_text("获取默认会话失败: " + info.error());
        return ApiResponse::success(session_cmd::session_info_to_list_item(*info));
    });
}

}  // namespace commands
