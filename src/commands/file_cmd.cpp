// File-access policy and file browser commands of the window: the workspace browser and the actions on
// files shown beside a message.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "file_manager/file_manager.hpp"
#include "tools/confinement.hpp"

namespace file_manager {

// The four tables in this namespace fix the JSON keys the page sees. Renaming a C++ member leaves
// the page alone as long as the string stays; changing the string changes the page's contract.
constexpr auto record_fields(app::RecordTag<FileRootItem>) {
    using R = FileRootItem;
    return app::table<R>("FileRootItem", app::field<&R::path>("path"), app::field<&R::name>("name"));
}

// FileAccessPolicyView below lists these same four keys again, so a field added to the policy has
// to be entered in both tables to appear in every policy reply.
constexpr auto record_fields(app::RecordTag<FileAccessPolicy>) {
    using R = FileAccessPolicy;
    return app::table<R>("FileAccessPolicy", app::field<&R::allow_all_directories>("allow_all_directories"),
                         app::field<&R::default_allowed_roots>("default_allowed_roots"),
                         app::field<&R::runtime_allowed_roots>("runtime_allowed_roots"),
                         app::field<&R::protected_roots>("protected_roots"));
}

constexpr auto record_fields(app::RecordTag<FileEntryItem>) {
    using R = FileEntryItem;
    return app::table<R>("FileEntryItem", app::field<&R::name>("name"), app::field<&R::path>("path"),
                         app::field<&R::type>("type"), app::field<&R::ext>("ext"),
                         app::field<&R::size_bytes>("size_bytes"), app::field<&R::modified_at>("modified_at"));
}

// next_offset travels beside offset and total, so the page can ask for the following part of the
// folder without working out the position itself.
constexpr auto record_fields(app::RecordTag<DirectoryPage>) {
    using R = DirectoryPage;
    return app::table<R>("DirectoryPage", app::field<&R::entries>("entries"), app::field<&R::total>("total"),
                         app::field<&R::offset>("offset"), app::field<&R::next_offset>("next_offset"));
}

}  // namespace file_manager

namespace commands::file_cmd {

namespace {

// The policy, and whether the agent's commands run confined (protected roots hidden from them by
// the kernel); the change commands answer with the policy alone.
struct FileAccessPolicyView {
    file_manager::FileAccessPolicy policy;
    // Filled from tools::confinement and not part of the stored policy, which is why it sits
    // beside the policy instead of inside it.
    bool commands_confined = false;
};

// Each policy entry goes through two member pointers, first to policy and then to the field inside
// it. The page thus gets one flat object with no "policy" key, and can read the four shared keys
// in the same way from this reply and from those of the change commands.
constexpr auto record_fields(app::RecordTag<FileAccessPolicyView>) {
    using R = FileAccessPolicyView;
    using P = file_manager::FileAccessPolicy;
    return app::table<R>("FileAccessPolicyView",
                         app::field<&R::policy, &P::allow_all_directories>("allow_all_directories"),
                         app::field<&R::policy, &P::default_allowed_roots>("default_allowed_roots"),
                         app::field<&R::policy, &P::runtime_allowed_roots>("runtime_allowed_roots"),
                         app::field<&R::policy, &P::protected_roots>("protected_roots"),
                         app::field<&R::commands_confined>("commands_confined"));
}

}  // namespace

util::Result<FileAccessPolicyView> get_file_access_policy() {
    // The file_manager qualifier is needed: without it the name would mean this function itself.
    // The same holds for list_directory_page and read_file_content below.
    auto policy = VX_TRY_PREFIXED("读取文件权限失败: ", file_manager::get_file_access_policy());
    // Confinement is asked for on every call and not kept here, so the reply carries the answer of
    // this moment. The policy is moved because the local copy is not needed again.
    return FileAccessPolicyView{std::move(policy), tools::confinement::available()};
}
// This and the following change commands return the policy from file_manager directly. Their
// replies have no commands_confined, so a page showing that state has to keep the value it got
// from get_file_access_policy.
util::Result<file_manager::FileAccessPolicy> add_default_allowed_root_cmd(const std::string& path) {
    return VX_TRY_PREFIXED("添加默认授权目录失败: ", file_manager::add_default_allowed_root(path));
}
util::Result<file_manager::FileAccessPolicy> remove_default_allowed_root_cmd(const std::string& path) {
    return VX_TRY_PREFIXED("移除默认授权目录失败: ", file_manager::remove_default_allowed_root(path));
}
// Protected roots and allowed roots are separate lists in the policy, so this command does not go
// through the allowed-root calls above.
util::Result<file_manager::FileAccessPolicy> add_protected_root_cmd(const std::string& path) {
    return VX_TRY_PREFIXED("添加受保护目录失败: ", file_manager::add_protected_root(path));
}
util::Result<file_manager::FileAccessPolicy> remove_protected_root_cmd(const std::string& path) {
    return VX_TRY_PREFIXED("移除受保护目录失败: ", file_manager::remove_protected_root(path));
}
// Takes the wanted state, not a toggle, so sending the same request twice asks for the same
// setting both times.
util::Result<file_manager::FileAccessPolicy> set_allow_all_directories_cmd(bool enabled) {
    return VX_TRY_PREFIXED("更新全盘授权失败: ", file_manager::set_allow_all_directories(enabled));
}
// Concerns the runtime roots only; the default roots have their own add and remove commands above.
util::Result<file_manager::FileAccessPolicy> clear_runtime_allowed_roots_cmd() {
    return VX_TRY_PREFIXED("清空历史授权目录失败: ", file_manager::clear_runtime_allowed_roots());
}

// Returns the entries in a single answer, without the total or offsets that list_directory_page
// gives. Both use the same prefix, so a failed read looks alike to the user whichever one the page
// called.
util::Result<std::vector<file_manager::FileEntryItem>> list_directory_entries(const std::string& path) {
    return VX_TRY_PREFIXED("读取目录失败: ", file_manager::list_directory(path));
}
// A page of the listing, for a view that cannot take a huge folder's whole answer at once.
util::Result<file_manager::DirectoryPage> list_directory_page(const std::string& path,
                                                             std::optional<std::uint32_t> offset,
                                                             std::optional<std::uint32_t> limit) {
    // Only a missing value gets a default: no arguments ask for offset 0 and limit 200. An
    // explicit 0 is a present value and is passed on as 0.
    return VX_TRY_PREFIXED("读取目录失败: ",
                           file_manager::list_directory_page(path, offset.value_or(0), limit.value_or(200)));
}
// Path and name are both strings, so swapping them here or in the registration would still
// compile. The order has to match in the registration, this function and file_manager.
util::Status create_file_cmd(const std::string& path, const std::string& name) {
    VX_TRY_PREFIXED("创建文件失败: ", file_manager::create_file(path, name));
    return {};
}
util::Status create_directory_cmd(const std::string& path, const std::string& name) {
    VX_TRY_PREFIXED("创建目录失败: ", file_manager::create_directory(path, name));
    return {};
}
// The whole batch has one result: either the list of strings from file_manager or a single
// prefixed error, with no separate status for each source.
util::Result<std::vector<std::string>> import_files_cmd(const std::string& path,
                                                        const std::vector<std::string>& source_paths) {
    return VX_TRY_PREFIXED("导入文件失败: ", file_manager::import_files(path, source_paths));
}

// The conversation view's actions on files shown beside a message: preview, rename, delete.
util::Result<std::string> read_file_content(const std::string& path) {
    return VX_TRY_PREFIXED("读取文件失败: ", file_manager::read_file_content(path));
}
// Hands back the string that file_manager returns for the renamed entry, whereas the delete
// command reports success only.
util::Result<std::string> rename_entry_cmd(const std::string& path, const std::string& new_name) {
    return VX_TRY_PREFIXED("重命名失败: ", file_manager::rename_entry(path, new_name));
}
util::Status delete_entry_cmd(const std::string& path) {
    // The macro leaves the function on failure, so the empty success below is reached only after
    // file_manager has reported none.
    VX_TRY_PREFIXED("删除失败: ", file_manager::delete_entry(path));
    return {};
}

}  // namespace commands::file_cmd

namespace commands {

// The using directives stay inside the function because short names such as text and boolean would
// otherwise be visible to the rest of the file.
void register_file_commands(app::CommandTable& table) {
    using namespace file_cmd;
    using app::args;
    using namespace app::arg;
    table.add_sync("get_file_access_policy", args(), get_file_access_policy);
    table.add_sync("add_default_allowed_root_cmd", args(text("path")), add_default_allowed_root_cmd);
    table.add_sync("remove_default_allowed_root_cmd", args(text("path")), remove_default_allowed_root_cmd);
    table.add_sync("add_protected_root_cmd", args(text("path")), add_protected_root_cmd);
    table.add_sync("remove_protected_root_cmd", args(text("path")), remove_protected_root_cmd);
    table.add_sync("set_allow_all_directories_cmd", args(boolean("enabled")), set_allow_all_directories_cmd);
    table.add_sync("clear_runtime_allowed_roots_cmd", args(), clear_runtime_allowed_roots_cmd);
    table.add_sync("list_directory_entries", args(text("path")), list_directory_entries);
    table.add_sync("list_directory_page", args(text("path"), opt_u32("offset"), opt_u32("limit")),
                   list_directory_page);
    table.add_sync("create_file_cmd", args(text("path"), text("name")), create_file_cmd);
    table.add_sync("create_directory_cmd", args(text("path"), text("name")), create_directory_cmd);
    // sourcePaths here and newName below are camel-case names in the page's request, although the
    // C++ parameters use underscores. Only the strings count for the page.
    table.add_sync("import_files_cmd", args(text("path"), text_list("sourcePaths")), import_files_cmd);
    table.add_sync("read_file_content", args(text("path")), read_file_content);
    table.add_sync("rename_entry_cmd", args(text("path"), text("newName")), rename_entry_cmd);
    table.add_sync("delete_entry_cmd", args(text("path")), delete_entry_cmd);
}

}  // namespace commands
