#pragma once
// The provider store (settings/providers.toml) and the role bindings (settings/active.toml): cached
// by modification time, written through atomically. Every mutating operation runs its
// load-change-save under the store's own lock, so two concurrent changes never drop each other;
// when both stores change, the provider lock is taken before the role-binding lock.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "util/result.hpp"

namespace config::settings {

std::filesystem::path provider_store_path();
std::filesystem::path active_config_path();

// The records' TOML forms. Parse errors are the reader's own message (key, position, accepted
// words); the stores add their own text in front.
util::Result<types::ProviderStore> parse_provider_store(std::string_view text);
std::string write_provider_store(const types::ProviderStore& store);
util::Result<types::ActiveConfig> parse_active_config(std::string_view text);
std::string write_active_config(const types::ActiveConfig& config);

// ---- provider store
util::Result<types::ProviderStore> load_provider_store();
util::Status save_provider_store(const types::ProviderStore& store);
// Loads, lets `change` edit the store, and saves when it answers true; all under the store's lock.
// An error of `change` is returned and nothing is written.
util::Status update_provider_store(const std::function<util::Result<bool>(types::ProviderStore&)>& change);

// The id is the name lower-cased with every space replaced by "_".
util::Result<std::string> add_provider(std::string_view name, std::string_view api_key,
                                       types::ApiProtocol protocol, std::string_view base_url,
                                       std::vector<types::ModelEntry> models,
                                       std::map<std::string, std::string> custom_headers);
// Resets every role binding that names the provider (active.toml is written first).
util::Status delete_provider(std::string_view provider_id);
// An absent or empty `api_key` keeps the stored key.
util::Status update_provider_basic(std::string_view provider_id, std::string_view name,
                                   std::vector<types::ProtocolEndpoint> endpoints,
                                   const std::optional<std::string>& api_key);
util::Status update_provider_headers(std::string_view provider_id,
                                     std::map<std::string, std::string> custom_headers);
util::Status add_model_to_provider(std::string_view provider_id, std::string_view model_id);
// Resets the role bindings that name this provider and model.
util::Status delete_model_from_provider(std::string_view provider_id, std::string_view model_id);
util::Result<std::string> get_provider_api_key(std::string_view provider_id);

// ---- listing shapes of the provider commands (the key is never part of them)
struct EndpointInfo {
    std::string protocol;  // display name
    std::string base_url;
    bool operator==(const EndpointInfo&) const = default;
};
struct ModelItem {
    std::string id;
    std::vector<std::string> capabilities;
    bool operator==(const ModelItem&) const = default;
};
struct ProviderListItem {
    std::string id;
    std::string name;
    std::vector<std::string> protocols;
    std::vector<EndpointInfo> endpoints;
    std::vector<ModelItem> models;
    std::map<std::string, std::string> custom_headers;
    bool operator==(const ProviderListItem&) const = default;
};
std::vector<ProviderListItem> provider_list_items(const types::ProviderStore& store);
// Requested model names of a new provider: trimmed, blanks and repeats dropped, order kept.
std::vector<types::ModelEntry> models_from_names(const std::vector<std::string>& names);

// ---- role bindings
util::Result<types::ActiveConfig> load_active_config();
util::Status save_active_config(const types::ActiveConfig& config);
util::Status update_active_config(const std::function<util::Result<bool>(types::ActiveConfig&)>& change);
// "fast" → fast; "pro"/"strong" → pro; any other name → general. Values are stored unchanged.
util::Status switch_role(std::string_view role, std::string_view provider_id, types::ApiProtocol protocol,
                         std::string_view model_id);
// Only fast and pro (also as "strong") can be cleared.
util::Status clear_role(std::string_view role);

}  // namespace config::settings
