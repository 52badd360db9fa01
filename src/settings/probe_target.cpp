/*
 * Picks the probe URL for a proxy scope by loading the matching stored settings and passing the
 * chosen provider's address through normalize_proxy_probe_url. A failed load, an empty provider
 * list or a rejected address just leaves `found` empty, and the last line then substitutes the
 * public site.
 */
#include "settings/probe_target.hpp"

#include <optional>
#include <string_view>

#include "config/asr.hpp"
#include "config/tts_settings.hpp"
#include "llm/llm.hpp"
#include "network/proxy_check.hpp"

namespace settings {

namespace {
constexpr std::string_view kRemoteRelayProbe = "https://open.feishu.cn/";
constexpr std::string_view kPublicProbe = "https://www.bing.com/";
}  // namespace

ProbeTarget resolve_proxy_probe_target(network::ProxyScope scope) {
    using network::ProxyScope;
    auto usable = [](std::string_view url) -> std::optional<std::string> {
        auto normalized = network::normalize_proxy_probe_url(url);
        if (!normalized) return std::nullopt;
        return std::move(*normalized);
    };
    // The provider marked active (the last one so marked), else the first; `providers` is not empty.
    auto active_or_first = [](const auto& providers, const std::string& active_id) {
        const auto* chosen = &providers.front();
        for (const auto& p : providers)
            if (p.id == active_id) chosen = &p;
        return chosen;
    };
    std::optional<std::string> found;
    switch (scope) {
        case ProxyScope::LlmChat:
        case ProxyScope::ProviderTest:
            if (auto endpoint = llm::resolve_role_endpoint("general")) found = usable(endpoint->base_url);
            break;
        case ProxyScope::Tts:
            // The emptiness test must come first, since active_or_first calls front(). `tts` lives
            // until the end of this if statement, so the pointer into its list stays valid.
            if (auto tts = config::settings::load_tts_settings(); tts && !tts->providers.empty())
                found = usable(active_or_first(tts->providers, tts->active_provider_id)->endpoint);
            break;
        case ProxyScope::Asr:
            if (auto asr = config::asr::load_asr_provider_store(); asr && !asr->providers.empty()) {
                for (const auto& [mode, url] :
                     active_or_first(asr->providers, asr->active_provider_id)->endpoints) {
                    // A rejected address sets `found` back to empty; the first usable one ends the
                    // search.
                    if ((found = usable(url))) break;
                }
            }
            break;
        // Scopes without a case of their own skip the stores and get the fixed relay address.
        default:
            return {std::string(kRemoteRelayProbe), true};
    }
    if (found) return {std::move(*found), false};
    return {std::string(kPublicProbe), true};
}

}  // namespace settings
