// Plugin centre commands: the catalogue with each plugin's installed state, install, uninstall.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "skills/skills.hpp"

namespace commands::plugin_cmd {

// One catalogue entry as the plugin centre shows it.
struct PluginItem {
    // Member order matters: list_plugins fills this struct by position.
    std::string id;
    std::string name;
    std::string description;
    std::string icon_key;
    std::string category;
    std::vector<std::string> tags;
    // The one member that does not come from the catalogue entry; it is worked out per request
    // from the set of installed ids.
    bool installed = false;
    std::string version;
    std::string author;
};

constexpr auto record_fields(app::RecordTag<PluginItem>) {
    using R = PluginItem;
    return app::table<R>("PluginItem", app::field<&R::id>("id"), app::field<&R::name>("name"),
                         app::field<&R::description>("description"), app::field<&R::icon_key>("icon_key"),
                         app::field<&R::category>("category"), app::field<&R::tags>("tags"),
                         app::field<&R::installed>("installed"), app::field<&R::version>("version"),
                         app::field<&R::author>("author"));
}

util::Result<std::vector<PluginItem>> list_plugins() {
    // Read before the loop, so a failure ends the command with the prefixed message and no partial
    // list is returned.
    auto installed = VX_TRY_PREFIXED("加载插件列表失败: ", skills::installed_plugin_id_set());
    std::vector<PluginItem> items;
    for (const auto& entry : skills::plugin_catalog()) {
        // Positional initialisation: most members are strings, so two swapped values would compile
        // and show up in the wrong field. An id found in the set gives count 1 and installed true,
        // otherwise 0 and false. Installed ids that the catalogue lacks do not appear in the list.
        items.push_back({entry.id, entry.name, entry.description, entry.icon_key, entry.category, entry.tags,
                         installed.count(entry.id) > 0, entry.version, entry.author});
    }
    return items;
}

util::Status install_plugin_cmd(const std::string& plugin_id) {
    // A failure returns from here with the prefix in front of its message; reaching the next line
    // means success, which has no payload.
    VX_TRY_PREFIXED("安装插件失败: ", skills::install_plugin(plugin_id));
    return {};
}

util::Status uninstall_plugin_cmd(const std::string& plugin_id) {
    VX_TRY_PREFIXED("卸载插件失败: ", skills::uninstall_plugin(plugin_id));
    return {};
}

}  // namespace commands::plugin_cmd

namespace commands {

void register_plugin_commands(app::CommandTable& table) {
    using namespace plugin_cmd;
    table.add_sync("list_plugins", app::args(), list_plugins);
    table.add_sync("install_plugin_cmd", app::args(app::arg::text("pluginId")), install_plugin_cmd);
    table.add_sync("uninstall_plugin_cmd", app::args(app::arg::text("pluginId")), uninstall_plugin_cmd);
}

}  // namespace commands
