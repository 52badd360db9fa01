// The conversation view's actions on files shown beside a message: preview, rename, delete.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "file_manager/file_manager.hpp"

namespace commands::session_action_cmd {

app::ApiResponse read_file_content(const app::Args& a) {
    return app::ApiResponse::from(file_manager::read_file_content(a.text(0)), "读取文件失败: ");
}
app::ApiResponse rename_entry_cmd(const app::Args& a) {
    return app::ApiResponse::from(file_manager::rename_entry(a.text(0), a.text(1)), "重命名失败: ");
}
app::ApiResponse delete_entry_cmd(const app::Args& a) {
    return app::ApiResponse::from(file_manager::delete_entry(a.text(0)), "删除失败: ");
}

}  // namespace commands::session_action_cmd

namespace commands {

void register_session_action_file_commands(app::CommandTable& table) {
    using namespace session_action_cmd;
    table.add_sync("read_file_content", {app::arg::text("path")}, read_file_content);
    table.add_sync("rename_entry_cmd", {app::arg::text("path"), app::arg::text("newName")}, rename_entry_cmd);
    table.add_sync("delete_entry_cmd", {app::arg::text("path")}, delete_entry_cmd);
}

}  // namespace commands
