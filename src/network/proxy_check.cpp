// The proxy check of the settings page: the scope names, the probe URL, and the probe itself with
// its outcome in words and the proxy's password kept out of every error text.
#include "network/proxy_check.hpp"
#include "network/proxy_refusal.hpp"

#include <algorithm>
#include <chrono>

#include "util/excerpt.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace network {

namespace {

constexpr std::uint64_t kDefaultProbeSecs = 12;
constexpr std::uint64_t kMinProbeSecs = 3;
constexpr std::uint64_t kMaxProbeSecs = 30;

// An error text of the HTTP client with the proxy's password blanked out.
std::string without_proxy_password(std::string text, const config::types::NetworkProxyConfig& p) {
    auto parsed = util::url::parse(util::trim(p.proxy_url));
    if (!parsed || parsed->password.size() < 3) return text;
    for (std::size_t at = text.find(parsed->password); at != std::string::npos;
         at = text.find(parsed->password, at + 3))
        text.replace(at, parsed->password.size(), "***");
    return text;
}

}  // namespace

util::Result<ProxyScope> parse_proxy_check_scope(std::string_view text) {
    std::string s = util::ascii_lower(util::trim(text));
    if (s == "llm" || s == "chat" || s == "llm_chat") return ProxyScope::LlmChat;
    if (s == "test" || s == "provider" || s == "provider_test") return ProxyScope::ProviderTest;
    if (s == "tts") return ProxyScope::Tts;
    if (s == "asr") return ProxyScope::Asr;
    if (s == "remote" || s == "remote_relay") return ProxyScope::RemoteRelay;
    return util::err("不支持的自检范围: " + util::excerpt(s));
}

util::Result<std::string> normalize_proxy_probe_url(std::string_view text) {
    std::string_view t = util::trim(text);
    if (t.empty()) return util::err("自检目标地址不能为空");
    auto parsed = util::url::parse(t);
    if (!parsed) return util::err("自检目标地址格式无效");
    util::url::Url u = std::move(*parsed);
    // ws and http (wss and https) share their default port, so the port needs no change.
    if (u.scheme == "ws") {
        u.scheme = "http";
    } else if (u.scheme == "wss") {
        u.scheme = "https";
    } else if (u.scheme != "http" && u.scheme != "https") {
        return util::err("自检目标地址必须是 http(s):// 或 ws(s)://");
    }
    // The query and the fragment are left out.
    u.query.reset();
    u.fragment.reset();
    return util::url::serialize_url(u);
}

ProxyCheckOutcome check_proxy(ProxyScope scope, const std::string& target_url,
                              const config::types::NetworkProxyConfig& proxy,
                              std::optional<std::uint64_t> timeout_secs) {
    ProxyCheckOutcome outcome;
    if (!proxy.enabled) {
        outcome.message = "代理网络未启用，请先开启“启用代理网络”";
        return outcome;
    }
    if (!scope_uses_proxy(scope, proxy)) {
        outcome.message = "该功能未勾选使用代理，请先在“代理生效范围”中启用";
        return outcome;
    }
    HttpClientBuilder builder;
    builder.connect_timeout = std::chrono::milliseconds(0);  // libcurl's own; the total limit bounds it
    std::uint64_t secs = std::clamp(timeout_secs.value_or(kDefaultProbeSecs), kMinProbeSecs, kMaxProbeSecs);
    builder.total_timeout = std::chrono::seconds(secs);
    auto client = apply_proxy_to_builder(std::move(builder), scope, proxy);
    if (!client) {
        outcome.message = "代理配置无效，请检查代理地址";
        outcome.error_detail = client.error();
        return outcome;
    }
    auto started = std::chrono::steady_clock::now();
    auto response = perform(*client, HttpRequest{"GET", target_url, {}, {}});
    outcome.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    if (!response) {
        // The proxy's own refusal (to CONNECT, or its 407) is the message itself.
        const bool refused = response.error().starts_with("代理");
        outcome.message = refused ? response.error() : "代理连通失败";
        outcome.error_detail = without_proxy_password(response.error(), proxy);
        return outcome;
    }
    long s = response->status;
    outcome.status_code = s;
    outcome.success = s < 500;
    std::string n = std::to_string(s);
    // A 407 is the proxy's own answer, and so is a 403 with a proxy's marks (its login challenge,
    // its error page's header): the proxy refused, the target was never asked.
    auto has_header = [&](std::string_view name) {
        return std::any_of(response->headers.begin(), response->headers.end(),
                           [&](const auto& h) { return util::ascii_lower(h.first) == name; });
    };
    if (s == 407 || (s == 403 && (has_header("proxy-authenticate") || has_header("x-squid-error")))) {
        outcome.success = false;
        outcome.message = s == 407 ? *proxy_refusal_text(407)
                                   : "代理拒绝访问（HTTP 403），请检查代理地址中的用户名和密码或代理的访问规则";
        return outcome;
    }
    if (s < 400) {
        outcome.message = "代理连通正常（HTTP " + n + "）";
    } else if (s < 500) {
        outcome.message = "代理可达目标，返回 HTTP " + n + "（通常是鉴权或路径限制）";
    } else {
        outcome.message = "目标服务返回 HTTP " + n + "，请检查上游服务状态";
    }
    return outcome;
}

}  // namespace network
