#pragma once
// Role-binding commands: the shown form of one binding, shared with other settings views.
#include <string>

#include "app/record.hpp"
#include "config/types.hpp"

namespace commands::active_config {

struct RoleBindingItem {
    std::string provider_id;
    std::string protocol;  // display name
    std::string model_id;
    bool is_configured = false;
    bool operator==(const RoleBindingItem&) const = default;
};

constexpr auto record_fields(app::RecordTag<RoleBindingItem>) {
    using R = RoleBindingItem;
    return app::table<R>("RoleBindingItem", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::protocol>("protocol"), app::field<&R::model_id>("model_id"),
                         app::field<&R::is_configured>("is_configured"));
}

// The binding as stored (no fall-back), with whether it is usable against `store`.
RoleBindingItem binding_to_item_with_store(const config::types::ModelRoleBinding& binding,
                                           const config::types::ProviderStore& store);

}  // namespace commands::active_config
