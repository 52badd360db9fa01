/*
 * Runs two kinds of connection test that share one message and one way of reporting. The provider
 * test picks its endpoint from the stored list by id and protocol, while the role test takes what
 * resolve_role_endpoint gives. Both send the call under the provider-test proxy scope, and error
 * text coming back from call_llm passes through without_key before it is returned.
 */
#include "llm/connection_test.hpp"

#include <exception>
#include <vector>

#include "config/stores.hpp"
#include "llm/llm.hpp"
#include "network/http_client.hpp"
#include "util/text.hpp"

namespace llm {

namespace {

constexpr std::uint8_t kProviderTestScope = static_cast<std::uint8_t>(network::ProxyScope::ProviderTest);

// An error text of the model client with the key blanked out, wherever a server or a library
// echoed it back.
std::string without_key(std::string text, std::string_view key) {
    // An empty key would match at every position, and the loop below would never end.
    if (key.size() < 4) return text;
    // The search resumes after the three asterisks just written: with key "abcd", "xabcdabcd"
    // becomes "x***abcd", then "x******".
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return text;
}

std::vector<ChatMessage> connection_test_messages() {
    return {ChatMessage::user(std::string(kConnectionTestPrompt))};
}

// A role outside the three known ones is shown as it came.
std::string role_label(std::string_view role) {
    if (role == "general") return "General";
    if (role == "fast") return "Fast";
    if (role == "pro") return "Pro";
    return std::string(role);
}

}  // namespace

std::optional<std::string> normalize_test_role(std::string_view role) {
    std::string r = util::ascii_lower(util::trim(role));
    if (r == "general" || r == "fast") return r;
    if (r == "pro" || r == "strong") return std::string("pro");
    return std::nullopt;
}

util::Result<ConnectionTestVerdict> test_provider_connection(const std::string& provider_id,
                                                             config::types::ApiProtocol protocol,
                                                             const std::string& model_id) {
    auto store = config::settings::load_provider_store();
    if (!store) return util::prefixed("加载供应商失败: ", store.take_error());
    // Points into store, which must therefore outlive the call below; the first entry with a
    // matching id wins.
    const config::types::ProviderConfig* provider = nullptr;
    for (const auto& p : store->providers) {
        if (p.id == provider_id) {
            provider = &p;
            break;
        }
    }
    if (provider == nullptr) return util::err("供应商未找到: " + provider_id);
    const config::types::ProtocolEndpoint* endpoint = nullptr;
    for (const auto& e : provider->endpoints) {
        if (e.protocol == protocol) {
            endpoint = &e;
            break;
        }
    }
    if (endpoint == nullptr) return util::err("该供应商未配置此协议的端点");
    // The key is looked up only once an endpoint is known, so a missing endpoint is reported
    // first.
    auto key = config::settings::get_provider_api_key(provider->id);
    if (!key) return util::prefixed("获取 API Key 失败: ", key.take_error());

    auto reply = call_llm(ResolvedEndpoint{.base_url = endpoint->base_url,
                                           .api_key = *key,
                                           .model_id = model_id,
                                           .custom_headers = provider->custom_headers,
                                           .protocol = protocol,
                                           .proxy_scope = kProviderTestScope},
                          connection_test_messages());
    if (!reply)
        return ConnectionTestVerdict{false, "连接失败", std::nullopt, without_key(reply.error(), *key)};
    return ConnectionTestVerdict{true, "连接成功", reply->content, std::nullopt};
}

util::Result<ConnectionTestVerdict> test_role_connection(const std::string& role) {
    auto endpoint = resolve_role_endpoint(role);
    if (!endpoint) return util::err(endpoint.error());

    std::string note;
    // The note stays empty unless the route fell back.
    if (endpoint->requested_role != endpoint->effective_role) {
        note = "（" + role_label(endpoint->requested_role) + " 未单独配置，已回退到 " +
               role_label(endpoint->effective_role) + "）";
    }
    std::string label = role_label(role);
    // With pro falling back to general on provider P and model m, a failure reads "Pro 连接失败（Pro
    // 未单独配置，已回退到 General） · P / m".
    std::string tail = note + " · " + endpoint->provider_name + " / " + endpoint->model_id;

    // A failure of the call itself (an exception out of the client) is the test's error, not a
    // failed verdict.
    try {
        // The scope is changed on a copy; endpoint stays outside the try block because the handler
        // below still needs its key.
        ResolvedEndpoint tested = *endpoint;
        tested.proxy_scope = kProviderTestScope;
        auto reply = call_llm(tested, connection_test_messages());
        if (!reply) {
            return ConnectionTestVerdict{false, label + " 连接失败" + tail, std::nullopt,
                                         without_key(reply.error(), endpoint->api_key)};
        }
        return ConnectionTestVerdict{true, label + " 连接成功" + tail, reply->content, std::nullopt};
    } catch (const std::exception& e) {
        // Exception text may quote the request, so the key is blanked here too.
        return util::err("角色连接测试执行失败: " + without_key(e.what(), endpoint->api_key));
    } catch (...) {
        // Something thrown that is not a std::exception carries no text to pass on.
        return util::err("角色连接测试执行失败: 未知错误");
    }
}

}  // namespace llm
