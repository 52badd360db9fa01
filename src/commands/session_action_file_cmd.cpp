// The conversation view's actions on files shown beside a message: preview, rename, delete.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "file_manager/file_manager.hpp"

namespace commands::session_action_cmd {

// On failure the macro returns from this function with the prefix put before the module's error;
// otherwise it yields the text.
util::Result<std::string> read_file_content(const std::string& path) {
    return VX_TRY_PREFIXED("读取文件失败: ", file_manager::read_file_content(path));
}
// Hands back the string that file_manager returns for the renamed entry.
util::Result<std::string> rename_entry_cmd(const std::string& path, const std::string& new_name) {
    return VX_TRY_PREFIXED("重命名失败: ", file_manager::rename_entry(path, new_name));
}
// There is no value to pass on, so the macro stands as a statement and success is returned
// explicitly.
util::Status delete_entry_cmd(const std::string& path) {
    VX_TRY_PREFIXED("删除失败: ", file_manager::delete_entry(path));
    return {};
}

}  // namespace commands::session_action_cmd

namespace commands {

// Both rename arguments are text and matched by position, so swapping them would still compile.
void register_session_action_file_commands(app::CommandTable& table) {
    using namespace session_action_cmd;
    using app::args;
    using app::arg::text;
    table.add_sync("read_file_content", args(text("path")), read_file_content);
    table.add_sync("rename_entry_cmd", args(text("path"), text("newName")), rename_entry_cmd);
    table.add_sync("delete_entry_cmd", args(text("path")), delete_entry_cmd);
}

}  // namespace commands
