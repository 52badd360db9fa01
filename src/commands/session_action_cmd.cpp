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

namespace {

util::Status prefixed(std::string_view prefix, util::Status status) {
    VX_TRY_PREFIXED(prefix, std::move(status));
    return {};
}

util::Status rename_session_cmd(const std::string& session_id, const std::string& title) {
    return prefixed("重命名会话失败: ", session::rename_session(session_id, title));
}

util::Status set_session_pinned_cmd(const std::string& session_id, bool pinned) {
    return prefixed("更新会话置顶状态失败: ", session::set_session_pinned(session_id, pinned));
}

util::Status delete_session_cmd(const std::string& session_id, std::optional<bool> cascade) {
    return prefixed("删除会话失败: ", session::remove_session_cascading(session_id, cascade.value_or(false), false));
}

util::Status archive_session_cmd(const std::string& session_id, std::optional<bool> cascade) {
    return prefixed("归档会话失败: ", session::remove_session_cascading(session_id, cascade.value_or(false), true));
}

util::Result<session_cmd::SessionListItem> get_default_session_cmd(const std::string& character_id) {
    return session_cmd::SessionListItem{
        VX_TRY_PREFIXED("获取默认会话失败: ", session::get_or_create_default_session(character_id))};
}

util::Status force_memory_update_cmd(const std::string& session_id, const std::string& message_content,
                                     const std::string& message_role) {
    auto info = session::get_session(session_id);
    if (!info) return util::err("会话不存在: " + session_id);
    if (info->unlisted_sender.value_or(false)) return util::err(memory::kUnlistedSessionMemoryText);
    session_action_cmd::ForceMemoryUpdateJob job{session_id, message_content, message_role, info->character_id};
    // The update outlives the call: nobody waits for it, and it reports only on standard error.
    try {
        std::thread(session_action_cmd::force_memory_update_worker, std::move(job)).detach();
    } catch (const std::system_error& e) {
        return util::err("启动记忆更新失败: " + std::string(e.what()));
    }
    return {};
}

}  // namespace

void register_session_action_cmd_commands(app::CommandTable& t) {
    using namespace app::arg;
    using app::args;
    t.add_sync("rename_session_cmd", args(text("sessionId"), text("title")), rename_session_cmd);
    t.add_sync("set_session_pinned_cmd", args(text("sessionId"), boolean("pinned")), set_session_pinned_cmd);
    t.add_sync("delete_session_cmd", args(text("sessionId"), opt_boolean("cascade")), delete_session_cmd);
    t.add_sync("archive_session_cmd", args(text("sessionId"), opt_boolean("cascade")), archive_session_cmd);
    t.add_sync("get_default_session_cmd", args(text("characterId")), get_default_session_cmd);
    t.add_sync("force_memory_update_cmd", args(text("sessionId"), text("messageContent"), text("messageRole")),
               force_memory_update_cmd);
}

}  // namespace commands
