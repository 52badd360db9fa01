#pragma once
// Role-binding commands: the shown form of one binding, shared with other settings views.
#include <string>

#include "config/types.hpp"

namespace commands::active_config {

struct RoleBindingItem {
    std::string provider_id;
    std::string protocol;  // display name
    std::string model_id;
    bool is_configured = false;
    bool operator==(const RoleBindingItem&) const = default;
};

// The binding as stored (no fall-back), with whether it is usable against `store`.
RoleBindingItem binding_to_item_with_store(const config::types::ModelRoleBinding& binding,
                                           const config::types::ProviderStore& store);

}  // namespace commands::active_config
