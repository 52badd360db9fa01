// Provider commands of the settings page: list, add, edit and delete model providers and their
// models, and the connection tests of a provider endpoint and of a model role. The requests are
// read and checked in the page's order here; every change to providers.toml goes through the
// provider store, the tests run in llm/connection_test.
#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "commands/test_reply.hpp"
#include "config/endpoint_url.hpp"
#include "config/protocol_parse.hpp"
#include "config/stores.hpp"
#include "llm/connection_test.hpp"
#include "util/excerpt.hpp"
#include "util/text.hpp"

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

OrderedJson test_response_json(const llm::ConnectionTestVerdict& v) {
    return connection_test_reply(v.success, v.message, v.response_text, v.error_detail);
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
    std::string base_url = config::settings::normalize_base_url(req.base_url);
    if (auto s = config::settings::validate_base_url(base_url); !s) return ApiResponse::error_text(s.error());
    std::vector<config::types::ModelEntry> models = config::settings::models_from_names(req.models);
    if (models.empty()) return ApiResponse::error_text("请至少填写一个模型 ID");
    auto protocol = config::types::parse_protocol_text(req.protocol);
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
        std::string base_url = config::settings::normalize_base_url(item.base_url);
        if (auto s = config::settings::validate_base_url(base_url); !s)
            return ApiResponse::error_text(s.error());
        auto protocol = config::types::parse_protocol_text(item.protocol);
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
    auto protocol = config::types::parse_protocol_text(req.protocol);
    if (!protocol) return ApiResponse::error_text(protocol.error());
    auto verdict = llm::test_provider_connection(req.provider_id, *protocol, req.model_id);
    if (!verdict) return ApiResponse::error_text(verdict.error());
    return ApiResponse::success(test_response_json(*verdict));
}

// Async rows already run on the pool for blocking work, so the model call is made right here.
ApiResponse test_role_cmd(const app::Args& args) {
    const auto& req = args.record<TestRoleRequest>(0);
    std::optional<std::string> role = llm::normalize_test_role(req.role);
    if (!role) return ApiResponse::error_text("不支持的角色: " + util::excerpt(req.role));
    auto verdict = llm::test_role_connection(*role);
    if (!verdict) return ApiResponse::error_text(verdict.error());
    return ApiResponse::success(test_response_json(*verdict));
}

}  // namespace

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
