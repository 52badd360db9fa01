// The relay-mode decision (approval mode first, then the pro route) and the relay's HTTP client.
#include "remote_chat/relay_mode.hpp"

#include "config/types.hpp"
#include "config/unified.hpp"
#include "llm/llm.hpp"
#include "remote_chat/settings_store.hpp"
#include "util/text.hpp"

namespace remote_chat {

RelayModeResolution resolve_relay_mode(const std::optional<std::string>& requested) {
    const auto config = config::unified::load_config();
    const auto pro = llm::resolve_role_endpoint("pro");
    // A pro route that does not resolve counts as no obstacle here, so only a resolved route with
    // the OpenAIResponse protocol can rule out agent mode.
    const bool pro_is_response = pro.ok() && pro->protocol == config::types::ApiProtocol::OpenAIResponse;

    RelayModeResolution r;
    r.requested_mode = normalize_relay_mode(requested);
    r.effective_mode = r.requested_mode;
    // A chat request needs no checks and carries no reason, because nothing was changed.
    if (r.requested_mode == "chat") return r;
    // Case and surrounding blanks do not matter, so " Auto_All " passes. This test comes first, so
    // its reason is the one reported when the pro route would rule out agent mode as well.
    if (util::ascii_lower(util::trim(config.general.approval_mode)) != "auto_all") {
        r.effective_mode = "chat";
        r.reason = "当前审批策略不是 auto_all，远程链路无法等待人工审批，已自动切回 chat 模式。";
    } else if (pro_is_response) {
        r.effective_mode = "chat";
        r.reason = "当前 Pro 路由使用 " +
                   std::string(config::types::protocol_label(config::types::ApiProtocol::OpenAIResponse)) +
                   " 协议，不支持 agent 工具循环，已自动切回 chat 模式。";
    }
    return r;
}

util::Result<network::HttpClient> build_remote_http_client(std::uint32_t timeout_seconds) {
    network::HttpClientBuilder builder;
    builder.total_timeout = std::chrono::seconds(timeout_seconds);
    // The builder is moved in with its timeout already set, and the client is made from what comes
    // back.
    auto applied = network::apply_proxy_to_builder(std::move(builder), network::ProxyScope::RemoteRelay);
    if (!applied) return util::proxy_config("代理配置无效: " + applied.error());
    return std::move(*applied);
}

}  // namespace remote_chat
