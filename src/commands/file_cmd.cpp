// File-access policy and workspace browser commands of the window.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "file_manager/file_manager.hpp"
#include "tools/confinement.hpp"

namespace commands::file_cmd {

namespace {

app::OrderedJson items_json(const std::vector<file_manager::FileRootItem>& items) {
    app::OrderedJson arr = app::OrderedJson::array();
    for (const auto& item : items) {
        app::OrderedJson j = app::OrderedJson::object();
        j["path"] = item.path;
        j["name"] = item.name;
        arr.push_back(std::move(j));
    }
    return arr;
}

app::OrderedJson policy_json(const file_manager::FileAccessPolicy& p) {
    app::OrderedJson j = app::OrderedJson::object();
    j["allow_all_directories"] = p.allow_all_directories;
    j["default_allowed_roots"] = items_json(p.default_allowed_roots);
    j["runtime_allowed_roots"] = items_json(p.runtime_allowed_roots);
    j["protected_roots"] = items_json(p.protected_roots);
    return j;
}

app::OrderedJson entry_json(const file_manager::FileEntryItem& e) {
    app::OrderedJson j = app::OrderedJson::object();
    j["name"] = e.name;
    j["path"] = e.path;
    j["type"] = e.type;
    j["ext"] = e.ext ? app::OrderedJson(*e.ext) : app::OrderedJson(nullptr);
    j["size_bytes"] = e.size_bytes ? app::OrderedJson(*e.size_bytes) : app::OrderedJson(nullptr);
    j["modified_at"] = e.modified_at ? app::OrderedJson(*e.modified_at) : app::OrderedJson(nullptr);
    return j;
}

app::ApiResponse policy_reply(const util::Result<file_manager::FileAccessPolicy>& r, const std::string& prefix) {
    if (!r) return app::ApiResponse::error_text(prefix + r.error());
    return app::ApiResponse::success(policy_json(*r));
}

}  // namespace

// The policy, and whether the agent's commands run confined (protected roots hidden from them by
// the kernel); the change commands answer with the policy alone.
app::ApiResponse get_file_access_policy(const app::Args&) {
    auto policy = file_manager::get_file_access_policy();
    if (!policy) return app::ApiResponse::error_text("读取文件权限失败: " + policy.error());
    app::OrderedJson j = policy_json(*policy);
    j["commands_confined"] = tools::confinement::available();
    return app::ApiResponse::success(std::move(j));
}
app::ApiResponse add_default_allowed_root_cmd(const app::Args& a) {
    return policy_reply(file_manager::add_default_allowed_root(a.text(0)), "添加默认授权目录失败: ");
}
app::ApiResponse remove_default_allowed_root_cmd(const app::Args& a) {
    return policy_reply(file_manager::remove_default_allowed_root(a.text(0)), "移除默认授权目录失败: ");
}
app::ApiResponse add_protected_root_cmd(const app::Args& a) {
    return policy_reply(file_manager::add_protected_root(a.text(0)), "添加受保护目录失败: ");
}
app::ApiResponse remove_protected_root_cmd(const app::Args& a) {
    return policy_reply(file_manager::remove_protected_root(a.text(0)), "移除受保护目录失败: ");
}
app::ApiResponse set_allow_all_directories_cmd(const app::Args& a) {
    return policy_reply(file_manager::set_allow_all_directories(a.boolean(0)), "更新全盘授权失败: ");
}
app::ApiResponse clear_runtime_allowed_roots_cmd(const app::Args&) {
    return policy_reply(file_manager::clear_runtime_allowed_roots(), "清空历史授权目录失败: ");
}

app::ApiResponse list_directory_entries(const app::Args& a) {
    auto r = file_manager::list_directory(a.text(0));
    if (!r) return app::ApiResponse::error_text("读取目录失败: " + r.error());
    app::OrderedJson arr = app::OrderedJson::array();
    for (const auto& e : *r) arr.push_back(entry_json(e));
    return app::ApiResponse::success(std::move(arr));
}
app::ApiResponse create_file_cmd(const app::Args& a) {
    return app::ApiResponse::from(file_manager::create_file(a.text(0), a.text(1)), "创建文件失败: ");
}
app::ApiResponse create_directory_cmd(const app::Args& a) {
    return app::ApiResponse::from(file_manager::create_directory(a.text(0), a.text(1)), "创建目录失败: ");
}
app::ApiResponse import_files_cmd(const app::Args& a) {
    return app::ApiResponse::from(file_manager::import_files(a.text(0), a.text_list(1)), "导入文件失败: ");
}

}  // namespace commands::file_cmd

namespace commands {

void register_file_commands(app::CommandTable& table) {
    using namespace file_cmd;
    table.add_sync("get_file_access_policy", {}, get_file_access_policy);
    table.add_sync("add_default_allowed_root_cmd", {app::arg::text("path")}, add_default_allowed_root_cmd);
    table.add_sync("remove_default_allowed_root_cmd", {app::arg::text("path")}, remove_default_allowed_root_cmd);
    table.add_sync("add_protected_root_cmd", {app::arg::text("path")}, add_protected_root_cmd);
    table.add_sync("remove_protected_root_cmd", {app::arg::text("path")}, remove_protected_root_cmd);
    table.add_sync("set_allow_all_directories_cmd", {app::arg::boolean("enabled")}, set_allow_all_directories_cmd);
    table.add_sync("clear_runtime_allowed_roots_cmd", {}, clear_runtime_allowed_roots_cmd);
    table.add_sync("list_directory_entries", {app::arg::text("path")}, list_directory_entries);
    table.add_sync("create_file_cmd", {app::arg::text("path"), app::arg::text("name")}, create_file_cmd);
    table.add_sync("create_directory_cmd", {app::arg::text("path"), app::arg::text("name")}, create_directory_cmd);
    table.add_sync("import_files_cmd", {app::arg::text("path"), app::arg::text_list("sourcePaths")}, import_files_cmd);
}

}  // namespace commands
