// Provider commands of the settings page: list, add, edit and delete model providers and their
// models, and the connection tests of a provider endpoint and of a model role. Validation and the
// shape of the answers live here; every change to providers.toml goes through the provider store.
#include "commands/provider.hpp"

#include <exception>

#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "config/stores.hpp"
#include "llm/llm.hpp"
#include "network/http_client.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/excerpt.hpp"

namespace commands::provider {

using app::ApiResponse;
using app::Json;
using app::OrderedJson;
using config::types::ApiProtocol;

namespace {

struct AddProviderRequest {
    std::string name;
    std::string api_key;
    std::string protocol;
    std::string base_url;
    std::vector<std::string> models;
};

struct TestProviderRequest {
    std::string provider_id;
    std::string protocol;
    std::string model_id;
};

struct EndpointItem {
    std::string protocol;
    std::string base_url;
};

struct UpdateProviderBasicRequest {
    std::string provider_id;
    std::string name;
    std::vector<EndpointItem> endpoints;
    std::optional<std::string> api_key;
};

struct UpdateProviderHeadersRequest {
    std::string provider_id;
    std::map<std::string, std::string> headers;
};

struct TestRoleRequest {
    std::string role;
};

util::Result<AddProviderRequest> read_add_provider(const Json& v) {
    app::JsonFields f(v, "AddProviderRequest");
    AddProviderRequest r;
    r.name = f.text("name");
    r.api_key = f.text("api_key");
    r.protocol = f.text("protocol");
    r.base_url = f.text("base_url");
    r.models = f.opt_text_list("models").value_or(std::vector<std::string>{});
    if (!f.ok()) return f.error();
    return r;
}

util::Result<TestProviderRequest> read_test_provider(const Json& v) {
    app::JsonFields f(v, "TestProviderRequest");
    TestProviderRequest r;
    r.provider_id = f.text("provider_id");
    r.protocol = f.text("protocol");
    r.model_id = f.text("model_id");
    if (!f.ok()) return f.error();
    return r;
}

util::Result<UpdateProviderBasicRequest> read_update_basic(const Json& v) {
    app::JsonFields f(v, "UpdateProviderBasicRequest");
    UpdateProviderBasicRequest r;
    r.provider_id = f.text("provider_id");
    r.name = f.text("name");
    if (const Json* list = f.value("endpoints")) {
        if (!list->is_array()) {
            f.fail("endpoints", "invalid type, expected a sequence");
        } else {
            for (const Json& item : *list) {
                app::JsonFields e(item, "EndpointItem");
                EndpointItem endpoint{e.text("protocol"), e.text("base_url")};
                if (!e.ok()) {
                    f.fail("endpoints", e.error().message);
                    break;
                }
                r.endpoints.push_back(std::move(endpoint));
            }
        }
    }
    r.api_key = f.opt_text("api_key");
    if (!f.ok()) return f.error();
    return r;
}

util::Result<UpdateProviderHeadersRequest> read_update_headers(const Json& v) {
    app::JsonFields f(v, "UpdateProviderHeadersRequest");
    UpdateProviderHeadersRequest r;
    r.provider_id = f.text("provider_id");
    r.headers = f.text_map("headers");
    if (!f.ok()) return f.error();
    return r;
}

util::Result<TestRoleRequest> read_test_role(const Json& v) {
    app::JsonFields f(v, "TestRoleRequest");
    TestRoleRequest r{f.text("role")};
    if (!f.ok()) return f.error();
    return r;
}

// Trimmed, then every trailing "/" removed.
std::string prepare_base_url(std::string_view url) {
    std::string_view t = util::trim(url);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

// An error text of the model client with the key blanked out, wherever a server or a library
// echoed it back.
std::string without_key(std::string text, std::string_view key) {
    if (key.size() < 4) return text;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return text;
}

OrderedJson test_response_json(bool success, std::string message, std::optional<std::string> response_text,
                               std::optional<std::string> error_detail) {
    OrderedJson j = OrderedJson::object();
    j["success"] = success;
    j["message"] = std::move(message);
    j["response_text"] = response_text ? OrderedJson(*response_text) : OrderedJson(nullptr);
    j["error_detail"] = error_detail ? OrderedJson(*error_detail) : OrderedJson(nullptr);
    return j;
}

std::vector<llm::ChatMessage> connection_test_messages() {
    return {llm::ChatMessage::user(std::string(kConnectionTestPrompt))};
}

constexpr std::uint8_t kProviderTestScope = static_cast<std::uint8_t>(network::ProxyScope::ProviderTest);

std::string role_label(std::string_view role) {
    if (role == "general") return "General";
    if (role == "fast") return "Fast";
    if (role == "pro") return "Pro";
    return std::string(role);
}

// ---- commands

ApiResponse list_providers(const app::Args&) {
    auto store = config::settings::load_provider_store();
    if (!store) return ApiResponse::error_text("加载供应商列表失败: " + store.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& item : config::settings::provider_list_items(*store)) {
        OrderedJson endpoints = OrderedJson::array();
        for (const auto& e : item.endpoints)
            endpoints.push_back(OrderedJson{{"protocol", e.protocol}, {"base_url", e.base_url}});
        OrderedJson models = OrderedJson::array();
        for (const auto& m : item.models)
            models.push_back(OrderedJson{{"id", m.id}, {"capabilities", m.capabilities}});
        OrderedJson headers = OrderedJson::object();
        for (const auto& [name, value] : item.custom_headers) headers[name] = value;
        OrderedJson j = OrderedJson::object();
        j["id"] = item.id;
        j["name"] = item.name;
        j["protocols"] = item.protocols;
        j["endpoints"] = std::move(endpoints);
        j["models"] = std::move(models);
        j["custom_headers"] = std::move(headers);
        items.push_back(std::move(j));
    }
    return ApiResponse::success(std::move(items));
}

ApiResponse add_provider_cmd(const app::Args& args) {
    const auto& req = args.record<AddProviderRequest>(0);
    std::string name = util::trim_copy(req.name);
    if (name.empty()) return ApiResponse::error_text("供应商名称不能为空");
    std::string key = util::trim_copy(req.api_key);
    if (key.empty()) return ApiResponse::error_text("API Key 不能为空");
    std::string base_url = prepare_base_url(req.base_url);
    if (auto s = validate_base_url(base_url); !s) return ApiResponse::error_text(s.error());
    std::vector<config::types::ModelEntry> models = config::settings::models_from_names(req.models);
    if (models.empty()) return ApiResponse::error_text("请至少填写一个模型 ID");
    auto protocol = parse_protocol_text(req.protocol);
    if (!protocol) return ApiResponse::error_text(protocol.error());
    auto id = config::settings::add_provider(name, key, *protocol, base_url, std::move(models), {});
    if (!id) return ApiResponse::error_text("添加供应商失败: " + id.error());
    return ApiResponse::success(*id);
}

ApiResponse update_provider_basic_cmd(const app::Args& args) {
    const auto& req = args.record<UpdateProviderBasicRequest>(0);
    std::string name = util::trim_copy(req.name);
    if (name.empty()) return ApiResponse::error_text("供应商名称不能为空");
    if (req.endpoints.empty()) return ApiResponse::error_text("供应商至少需要一个端点");
    std::vector<config::types::ProtocolEndpoint> endpoints;
    for (const EndpointItem& item : req.endpoints) {
        std::string base_url = prepare_base_url(item.base_url);
        if (auto s = validate_base_url(base_url); !s) return ApiResponse::error_text(s.error());
        auto protocol = parse_protocol_text(item.protocol);
        if (!protocol) return ApiResponse::error_text(protocol.error());
        endpoints.push_back({*protocol, std::move(base_url)});
    }
    std::optional<std::string> key;
    if (req.api_key && !util::is_blank(*req.api_key)) key = util::trim_copy(*req.api_key);
    return ApiResponse::from(
        config::settings::update_provider_basic(req.provider_id, name, std::move(endpoints), key),
        "更新供应商失败: ");
}

ApiResponse update_provider_headers_cmd(const app::Args& args) {
    const auto& req = args.record<UpdateProviderHeadersRequest>(0);
    return ApiResponse::from(config::settings::update_provider_headers(req.provider_id, req.headers),
                             "更新 Headers 失败: ");
}

ApiResponse delete_provider_cmd(const app::Args& args) {
    return ApiResponse::from(config::settings::delete_provider(args.text(0)), "删除供应商失败: ");
}

ApiResponse add_model_to_provider_cmd(const app::Args& args) {
    std::string model_id = util::trim_copy(args.text(1));
    if (model_id.empty()) return ApiResponse::error_text("模型 ID 不能为空");
    return ApiResponse::from(config::settings::add_model_to_provider(args.text(0), model_id),
                             "添加模型失败: ");
}

ApiResponse delete_model_from_provider_cmd(const app::Args& args) {
    return ApiResponse::from(config::settings::delete_model_from_provider(args.text(0), args.text(1)),
                             "删除模型失败: ");
}

ApiResponse test_provider_cmd(const app::Args& args) {
    const auto& req = args.record<TestProviderRequest>(0);
    auto protocol = parse_protocol_text(req.protocol);
    if (!protocol) return ApiResponse::error_text(protocol.error());
    auto store = config::settings::load_provider_store();
    if (!store) return ApiResponse::error_text("加载供应商失败: " + store.error());
    const config::types::ProviderConfig* provider = nullptr;
    for (const auto& p : store->providers) {
        if (p.id == req.provider_id) {
            provider = &p;
            break;
        }
    }
    if (provider == nullptr) return ApiResponse::error_text("供应商未找到: " + req.provider_id);
    const config::types::ProtocolEndpoint* endpoint = nullptr;
    for (const auto& e : provider->endpoints) {
        if (e.protocol == *protocol) {
            endpoint = &e;
            break;
        }
    }
    if (endpoint == nullptr) return ApiResponse::error_text("该供应商未配置此协议的端点");
    auto key = config::settings::get_provider_api_key(provider->id);
    if (!key) return ApiResponse::error_text("获取 API Key 失败: " + key.error());

    auto reply =
        llm::call_llm_with_config(endpoint->base_url, *key, *protocol, req.model_id,
                                  connection_test_messages(), provider->custom_headers, kProviderTestScope);
    if (!reply) {
        return ApiResponse::success(
            test_response_json(false, "连接失败", std::nullopt, without_key(reply.error(), *key)));
    }
    return ApiResponse::success(test_response_json(true, "连接成功", reply->content, std::nullopt));
}

ApiResponse test_role_cmd(const app::Args& args) {
    const auto& req = args.record<TestRoleRequest>(0);
    std::optional<std::string> role = normalize_test_role(req.role);
    if (!role) return ApiResponse::error_text("不支持的角色: " + util::excerpt(req.role));
    auto endpoint = llm::resolve_role_endpoint(*role);
    if (!endpoint) return ApiResponse::error_text(endpoint.error());

    std::string note;
    if (endpoint->requested_role != endpoint->effective_role) {
        note = "（" + role_label(endpoint->requested_role) + " 未单独配置，已回退到 " +
               role_label(endpoint->effective_role) + "）";
    }
    std::string label = role_label(*role);
    std::string tail = note + " · " + endpoint->provider_name + " / " + endpoint->model_id;

    // Async rows already run on the pool for blocking work, so the model call is made right here;
    // a failure of the job itself (an exception out of the client) is the command's error.
    try {
        auto reply = llm::call_llm_with_config(endpoint->base_url, endpoint->api_key, endpoint->protocol,
                                               endpoint->model_id, connection_test_messages(),
                                               endpoint->custom_headers, kProviderTestScope);
        if (!reply) {
            return ApiResponse::success(test_response_json(false, label + " 连接失败" + tail, std::nullopt,
                                                           without_key(reply.error(), endpoint->api_key)));
        }
        return ApiResponse::success(
            test_response_json(true, label + " 连接成功" + tail, reply->content, std::nullopt));
    } catch (const std::exception& e) {
        return ApiResponse::error_text("角色连接测试执行失败: " + without_key(e.what(), endpoint->api_key));
    } catch (...) {
        return ApiResponse::error_text("角色连接测试执行失败: 未知错误");
    }
}

}  // namespace

util::Status validate_base_url(std::string_view url) {
    if (url.empty()) return util::err("Base URL 不能为空");
    auto parsed = util::url::parse(url);
    if (!parsed) return util::err("Base URL 格式无效");
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return util::err("Base URL 必须以 http:// 或 https:// 开头");
    return {};
}

util::Status validate_tts_endpoint_url(std::string_view url) {
    if (url.empty()) return util::err("Endpoint 不能为空");
    auto parsed = util::url::parse(url);
    if (!parsed) return util::err("Endpoint 格式无效");
    const std::string& s = parsed->scheme;
    if (s != "ws" && s != "wss" && s != "http" && s != "https")
        return util::err("Endpoint 必须以 http(s):// 或 ws(s):// 开头");
    return {};
}

util::Result<ApiProtocol> parse_protocol_text(std::string_view text) {
    std::string lowered = util::unicode_lower(text);
    if (lowered == "anthropic") return ApiProtocol::Anthropic;
    if (lowered == "openai") return ApiProtocol::OpenAI;
    if (lowered == "openai_response" || lowered == "openai response") return ApiProtocol::OpenAIResponse;
    if (lowered == "gemini") return ApiProtocol::Gemini;
    return util::err("不支持的协议: " + util::excerpt(text));
}

std::optional<std::string> normalize_test_role(std::string_view role) {
    std::string r = util::ascii_lower(util::trim(role));
    if (r == "general" || r == "fast") return r;
    if (r == "pro" || r == "strong") return std::string("pro");
    return std::nullopt;
}

}  // namespace commands::provider

namespace commands {

void register_provider_commands(app::CommandTable& table) {
    using namespace commands::provider;
    table.add_sync("list_providers", {}, list_providers);
    table.add_sync("add_provider_cmd", {app::arg::record<AddProviderRequest>("req", read_add_provider)},
                   add_provider_cmd);
    table.add_sync("update_provider_basic_cmd",
                   {app::arg::record<UpdateProviderBasicRequest>("req", read_update_basic)},
                   update_provider_basic_cmd);
    table.add_sync("update_provider_headers_cmd",
                   {app::arg::record<UpdateProviderHeadersRequest>("req", read_update_headers)},
                   update_provider_headers_cmd);
    table.add_sync("delete_provider_cmd", {app::arg::text("providerId")}, delete_provider_cmd);
    table.add_sync("add_model_to_provider_cmd", {app::arg::text("providerId"), app::arg::text("modelId")},
                   add_model_to_provider_cmd);
    table.add_sync("delete_model_from_provider_cmd",
                   {app::arg::text("providerId"), app::arg::text("modelId")}, delete_model_from_provider_cmd);
    table.add_sync("test_provider_cmd", {app::arg::record<TestProviderRequest>("req", read_test_provider)},
                   test_provider_cmd);
    table.add_async("test_role_cmd", {app::arg::record<TestRoleRequest>("req", read_test_role)},
                    test_role_cmd);
}

}  // namespace commands
