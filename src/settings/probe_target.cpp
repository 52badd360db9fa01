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
    std::optional<std::string> found;
    switch (scope) {
        case ProxyScope::LlmChat:
        case ProxyScope::ProviderTest:
            if (auto endpoint = llm::resolve_role_endpoint("general")) found = usable(endpoint->base_url);
            break;
        case ProxyScope::Tts:
            if (auto tts = config::settings::load_tts_settings(); tts && !tts->providers.empty()) {
                const config::types::TtsProviderConfig* chosen = &tts->providers.front();
                for (const auto& p : tts->providers)
                    if (p.id == tts->active_provider_id) chosen = &p;
                found = usable(chosen->endpoint);
            }
            break;
        case ProxyScope::Asr:
            if (auto asr = config::asr::load_asr_provider_store(); asr && !asr->providers.empty()) {
                const config::asr::AsrProviderConfig* chosen = &asr->providers.front();
                for (const auto& p : asr->providers)
                    if (p.id == asr->active_provider_id) chosen = &p;
                for (const auto& [mode, url] : chosen->endpoints) {
                    if ((found = usable(url))) break;
                }
            }
            break;
        default:
            return {std::string(kRemoteRelayProbe), true};
    }
    if (found) return {std::move(*found), false};
    return {std::string(kPublicProbe), true};
}

}  // namespace settings
