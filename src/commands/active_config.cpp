// Role-binding commands of the settings page: read the general, fast and pro bindings as stored,
// and set or clear one of them. The role test lives with the provider commands.
#include "commands/active_config.hpp"

#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "config/protocol_parse.hpp"
#include "config/stores.hpp"
#include "util/text.hpp"

namespace commands::active_config {

using app::ApiResponse;
using app::OrderedJson;

namespace {

struct SwitchRoleRequest {
    std::string role;
    std::string provider_id;
    std::string protocol;
    std::string model_id;
};

util::Result<SwitchRoleRequest> read_switch_role(const app::Json& v) {
    app::JsonFields f(v, "SwitchRoleRequest");
    SwitchRoleRequest r;
    r.role = f.text("role");
    r.provider_id = f.text("provider_id");
    r.protocol = f.text("protocol");
    r.model_id = f.text("model_id");
    if (!f.ok()) return f.error();
    return r;
}

OrderedJson item_json(const RoleBindingItem& item) {
    OrderedJson j = OrderedJson::object();
    j["provider_id"] = item.provider_id;
    j["protocol"] = item.protocol;
    j["model_id"] = item.model_id;
    j["is_configured"] = item.is_configured;
    return j;
}

ApiResponse get_active_config(const app::Args&) {
    auto active = config::settings::load_active_config();
    if (!active) return ApiResponse::error_text("加载活动配置失败: " + active.error());
    auto store = config::settings::load_provider_store();
    if (!store) return ApiResponse::error_text("加载活动配置失败: " + store.error());
    OrderedJson j = OrderedJson::object();
    j["general"] = item_json(binding_to_item_with_store(active->general, *store));
    j["fast"] = item_json(binding_to_item_with_store(active->fast, *store));
    j["pro"] = item_json(binding_to_item_with_store(active->pro, *store));
    return ApiResponse::success(std::move(j));
}

// Blank provider and model ids clear the role (fast and pro only); anything else sets it with the
// values as received — the store does not check that they exist, `is_configured` shows that.
ApiResponse switch_role_cmd(const app::Args& args) {
    const auto& req = args.record<SwitchRoleRequest>(0);
    if (!util::is_blank(req.provider_id) || !util::is_blank(req.model_id)) {
        auto protocol = config::types::parse_protocol_text(req.protocol);
        if (!protocol) return ApiResponse::error_text(protocol.error());
        return ApiResponse::from(
            config::settings::switch_role(req.role, req.provider_id, *protocol, req.model_id),
            "切换角色失败: ");
    }
    return ApiResponse::from(config::settings::clear_role(req.role), "清空角色失败: ");
}

}  // namespace

RoleBindingItem binding_to_item_with_store(const config::types::ModelRoleBinding& binding,
                                           const config::types::ProviderStore& store) {
    return {binding.provider_id, std::string(config::types::protocol_label(binding.protocol)),
            binding.model_id, binding.is_available(store)};
}

}  // namespace commands::active_config

namespace commands {

void register_active_config_commands(app::CommandTable& table) {
    using namespace commands::active_config;
    table.add_sync("get_active_config", {}, get_active_config);
    table.add_sync("switch_role_cmd", {app::arg::record<SwitchRoleRequest>("req", read_switch_role)},
                   switch_role_cmd);
}

}  // namespace commands
