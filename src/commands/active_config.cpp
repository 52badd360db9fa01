// Role-binding commands of the settings page: read the general, fast and pro bindings as stored,
// and set or clear one of them. The role test lives with the provider commands.
#include "commands/active_config.hpp"

#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "config/protocol_parse.hpp"
#include "config/stores.hpp"
#include "util/text.hpp"

namespace commands::active_config {

namespace {

struct SwitchRoleRequest {
    std::string role;
    std::string provider_id;
    std::string protocol;
    std::string model_id;
};

constexpr auto record_fields(app::RecordTag<SwitchRoleRequest>) {
    using R = SwitchRoleRequest;
    return app::table<R>("SwitchRoleRequest", app::field<&R::role>("role"), app::field<&R::provider_id>("provider_id"),
                         app::field<&R::protocol>("protocol"), app::field<&R::model_id>("model_id"));
}

// The three role bindings as stored.
struct ActiveConfigView {
    RoleBindingItem general;
    RoleBindingItem fast;
    RoleBindingItem pro;
};

constexpr auto record_fields(app::RecordTag<ActiveConfigView>) {
    using R = ActiveConfigView;
    return app::table<R>("ActiveConfigView", app::field<&R::general>("general"), app::field<&R::fast>("fast"),
                         app::field<&R::pro>("pro"));
}

util::Result<ActiveConfigView> get_active_config() {
    auto active = VX_TRY_PREFIXED("加载活动配置失败: ", config::settings::load_active_config());
    auto store = VX_TRY_PREFIXED("加载活动配置失败: ", config::settings::load_provider_store());
    return ActiveConfigView{binding_to_item_with_store(active.general, store),
                            binding_to_item_with_store(active.fast, store),
                            binding_to_item_with_store(active.pro, store)};
}

// Blank provider and model ids clear the role (fast and pro only); anything else sets it with the
// values as received — the store does not check that they exist, `is_configured` shows that.
util::Status switch_role_cmd(const SwitchRoleRequest& req) {
    if (!util::is_blank(req.provider_id) || !util::is_blank(req.model_id)) {
        auto protocol = VX_TRY(config::types::parse_protocol_text(req.protocol));
        VX_TRY_PREFIXED("切换角色失败: ", config::settings::switch_role(req.role, req.provider_id, protocol, req.model_id));
        return {};
    }
    VX_TRY_PREFIXED("清空角色失败: ", config::settings::clear_role(req.role));
    return {};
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
    table.add_sync("get_active_config", app::args(), get_active_config);
    table.add_sync("switch_role_cmd", app::args(app::arg::record<SwitchRoleRequest>("req")), switch_role_cmd);
}

}  // namespace commands
