// Actions on one session from the window: rename, pin, delete and archive (optionally with the
// session's forks), the default session of a character, and the forced memory update of a message.
#include "commands/session_action_cmd.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/dispatch.hpp"
#include "engine/memory_maintenance.hpp"
#include "memory/addon.hpp"
#include "commands/session_cmd.hpp"
#include "session/session.hpp"
#include "util/text.hpp"

using app::ApiResponse;

namespace commands::session_action_cmd {

void force_memory_update_worker(const ForceMemoryUpdateJob& job) {
    auto history = session::to_history_messages(session::read_session_messages_tail(job.session_id, 20));
    // The other side of the exchange is the newest stored message of that role; it is not checked
    // to sit next to the chosen message.
    auto newest = [&](const char* role) -> std::string {
        for (auto it = history.rbegin(); it != history.rend(); ++it)
            if (it->role == role) return it->content;
        return {};
    };
    bool from_user = job.message_role == "user";
    std::string user_text = from_user ? job.message_content : newest("user");
    std::string assistant_text = from_user ? newest("assistant") : job.message_content;
    if (util::is_blank(user_text) || util::is_blank(assistant_text)) {
        std::fputs("force_memory_update: 无法提取完整的对话对，跳过记忆更新\n", stderr);
        return;
    }
    // The user's own explicit act: no gate on the session's origin, and no marker is left.
    memory::extract_memory_from_turn_with_context("chat", job.session_id, std::nullopt, user_text, assistant_text);
    auto run = engine::run_memory_soul_maintenance_now(job.session_id, history, user_text, assistant_text, job.character_id);
    if (!run) std::fputs(("force_memory_update maintenance failed: " + run.error() + "\n").c_str(), stderr);
}

}  // namespace commands::session_action_cmd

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
    t.add_sync(
        "force_memory_update_cmd", {text("sessionId"), text("messageContent"), text("messageRole")},
        [](const app::Args& a) {
            auto info = session::get_session(a.text(0));
            if (!info) return ApiResponse::error_text("会话不存在: " + a.text(0));
            session_action_cmd::ForceMemoryUpdateJob job{a.text(0), a.text(1), a.text(2), info->character_id};
            // The update outlives the call: nobody waits for it, and it reports only on
            // standard error.
            try {
                std::thread(session_action_cmd::force_memory_update_worker, std::move(job)).detach();
            } catch (const std::system_error& e) {
                return ApiResponse::error_text("启动记忆更新失败: " + std::string(e.what()));
            }
            return ApiResponse::success();
        });
}

}  // namespace commands
