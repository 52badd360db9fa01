/*
 * Maps the protocol, capability and speech-vendor enums to their fixed texts and back, and decides
 * which model binding serves a role. An enum value is the index into its text table, and the
 * reverse lookups scan the same table and cast the index back. get_role_with_store picks a binding
 * by role name and asks is_available whether the provider store can serve it, with general as the
 * fallback.
 */
#include "config/types.hpp"

#include "util/text.hpp"

namespace config::types {

namespace {
// Each table follows the order of its enum: OpenAIResponse = 2 reads kStored[2],
// "openai_response". A new enum value needs its text at the same index in every table of that
// enum, since the lookups do no bounds check.
constexpr std::string_view kStored[] = {"anthropic", "openai", "openai_response", "gemini"};
constexpr std::string_view kLabel[] = {"Anthropic", "OpenAI", "OpenAI Response", "Gemini"};
constexpr std::string_view kVariant[] = {"Anthropic", "OpenAI", "OpenAIResponse", "Gemini"};
constexpr std::string_view kCapability[] = {"text", "image", "video"};
constexpr std::string_view kTtsKind[] = {"aliyun", "tencent", "xfyun", "huawei", "volcengine", "baidu"};
}  // namespace

std::string_view protocol_stored_text(ApiProtocol p) {
    return kStored[static_cast<std::size_t>(p)];
}
std::string_view protocol_label(ApiProtocol p) {
    return kLabel[static_cast<std::size_t>(p)];
}
std::string_view protocol_variant_name(ApiProtocol p) {
    return kVariant[static_cast<std::size_t>(p)];
}

std::optional<ApiProtocol> protocol_from_stored_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStored); ++i)
        if (kStored[i] == text) return static_cast<ApiProtocol>(i);
    return std::nullopt;
}

std::string_view capability_stored_text(ModelCapability c) {
    return kCapability[static_cast<std::size_t>(c)];
}

std::optional<ModelCapability> capability_from_stored_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kCapability); ++i)
        if (kCapability[i] == text) return static_cast<ModelCapability>(i);
    return std::nullopt;
}

std::string_view tts_kind_text(TtsProviderKind k) {
    return kTtsKind[static_cast<std::size_t>(k)];
}

std::optional<TtsProviderKind> tts_kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kTtsKind); ++i)
        if (kTtsKind[i] == text) return static_cast<TtsProviderKind>(i);
    return std::nullopt;
}

std::string default_tts_format() {
    return "mp3";
}

bool ModelRoleBinding::is_available(const ProviderStore& store) const {
    // Trimming only decides blankness; the lookups compare the stored texts unchanged.
    if (util::is_blank(provider_id) || util::is_blank(model_id)) return false;
    const ProviderConfig* provider = nullptr;
    for (const auto& p : store.providers) {
        if (p.id == provider_id) {
            provider = &p;
            break;
        }
    }
    if (provider == nullptr) return false;
    bool has_endpoint = false;
    // The provider must offer the very protocol the binding names: a Gemini binding is unavailable
    // on a provider that lists an OpenAI endpoint alone, even when the model id matches.
    for (const auto& e : provider->endpoints) has_endpoint = has_endpoint || e.protocol == protocol;
    if (!has_endpoint) return false;
    for (const auto& m : provider->models)
        if (m.id == model_id) return true;
    return false;
}

const ModelRoleBinding& ActiveConfig::get_role_with_store(std::string_view role,
                                                          const ProviderStore& store) const {
    const ModelRoleBinding* chosen = &general;
    if (role == "pro" || role == "strong") {
        chosen = &pro;
    } else if (role == "fast") {
        chosen = &fast;
    }
    // general is returned without an availability check, as nothing comes after it; a role name
    // not listed above ends here too.
    if (chosen == &general) return general;
    return chosen->is_available(store) ? *chosen : general;
}

}  // namespace config::types
