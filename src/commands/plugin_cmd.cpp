// Plugin centre commands: the catalogue with each plugin's installed state, install, uninstall.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "skills/skills.hpp"

namespace commands::plugin_cmd {

app::ApiResponse list_plugins(const app::Args&) {
    auto installed = skills::installed_plugin_id_set();
    if (!installed) return app::ApiResponse::error_text("加载插件列表失败: " + installed.error());
    app::OrderedJson items = app::OrderedJson::array();
    for (const auto& entry : skills::plugin_catalog()) {
        app::OrderedJson j = app::OrderedJson::object();
        j["id"] = entry.id;
        j["name"] = entry.name;
        j["description"] = entry.description;
        j["icon_key"] = entry.icon_key;
        j["category"] = entry.category;
        j["tags"] = entry.tags;
        j["installed"] = installed->count(entry.id) > 0;
        j["version"] = entry.version;
        j["author"] = entry.author;
        items.push_back(std::move(j));
    }
    return app::ApiResponse::success(std::move(items));
}

app::ApiResponse install_plugin_cmd(const app::Args& a) {
    return app::ApiResponse::from(skills::install_plugin(a.text(0)), "安装插件失败: ");
}

app::ApiResponse uninstall_plugin_cmd(const app::Args& a) {
    return app::ApiResponse::from(skills::uninstall_plugin(a.text(0)), "卸载插件失败: ");
}

}  // namespace commands::plugin_cmd

namespace commands {

void register_plugin_commands(app::CommandTable& table) {
    using namespace plugin_cmd;
    table.add_sync("list_plugins", {}, list_plugins);
    table.add_sync("install_plugin_cmd", {app::arg::text("pluginId")}, install_plugin_cmd);
    table.add_sync("uninstall_plugin_cmd", {app::arg::text("pluginId")}, uninstall_plugin_cmd);
}

}  // namespace commands
