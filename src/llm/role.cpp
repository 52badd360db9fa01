// Model role resolution: a role word to everything a request needs.
#include "config/stores.hpp"
#include "llm/llm.hpp"
#include "util/text.hpp"

namespace llm {

// Goes from the word to a binding, from there to a provider and endpoint, then to the key. Words
// other than those tested below count as "general", and case and outer blanks do not matter: "
// Strong " is read as "pro".
util::Result<ResolvedEndpoint> resolve_role_endpoint(std::string_view role) {
    using config::types::ModelRoleBinding;
    // Both stores are loaded before the word is looked at, so a broken store fails every role.
    auto active = config::settings::load_active_config();
    if (!active) return util::prefixed("读取活动配置失败: ", active.take_error());
    auto store = config::settings::load_provider_store();
    if (!store) return util::prefixed("读取供应商配置失败: ", store.take_error());

    std::string word = util::ascii_lower(util::trim(role));
    std::string requested = "general";
    // `binding` points into `active`, as `provider` and `endpoint` later point into `store`, so
    // both must live until the result is built.
    const ModelRoleBinding* binding = &active->general;
    if (word == "pro" || word == "strong") {
        requested = "pro";
        binding = &active->pro;
    } else if (word == "fast") {
        requested = "fast";
        binding = &active->fast;
    }
    std::string effective = requested;
    // A role without a usable model falls back to general: "fast" then returns requested_role
    // "fast" with effective_role "general", so the caller can tell.
    if (requested != "general" && !binding->is_available(*store)) {
        effective = "general";
        binding = &active->general;
    }
    if (!binding->is_available(*store)) return util::err("未配置模型，请先在设置中选择模型");

    // A usable binding guarantees both lookups; the texts below guard the guarantee.
    const config::types::ProviderConfig* provider = nullptr;
    for (const auto& p : store->providers)
        if (p.id == binding->provider_id) {
            provider = &p;
            break;
        }
    if (!provider) return util::err("供应商未找到: " + binding->provider_id);
    if (provider->endpoints.empty()) return util::err("供应商未配置端点");
    // The first endpoint serves when none has the binding's protocol. The result takes its
    // protocol from the endpoint chosen, not from the binding, so that URL and protocol belong
    // together.
    const config::types::ProtocolEndpoint* endpoint = &provider->endpoints.front();
    for (const auto& e : provider->endpoints)
        if (e.protocol == binding->protocol) {
            endpoint = &e;
            break;
        }

    auto key = config::settings::get_provider_api_key(provider->id);
    if (!key) return util::prefixed("解密 API Key 失败: ", key.take_error());

    return ResolvedEndpoint{.base_url = endpoint->base_url,
                            .api_key = std::move(*key),
                            .model_id = binding->model_id,
                            .custom_headers = provider->custom_headers,
                            .protocol = endpoint->protocol,
                            .proxy_scope = 0,
                            .provider_name = provider->name,
                            .requested_role = requested,
                            .effective_role = effective};
}

util::Result<LlmResponse> call_llm(std::string_view role, const std::vector<ChatMessage>& messages) {
    auto endpoint = VX_TRY(resolve_role_endpoint(role));
    return call_llm(endpoint, messages);
}

}  // namespace llm
