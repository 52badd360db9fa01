// Provider commands of the settings page: list, add, edit and delete model providers and their
// models, and the connection tests of a provider endpoint and of a model role. The requests are
// read and checked in the page's order here; every change to providers.toml goes through the
// provider store, the tests run in llm/connection_test.
#include "app/dispatch.hpp"
#include "app/record.hpp"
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

// Describes a provider with exactly one endpoint, its protocol and base_url held flat; the update
// request below takes a list of endpoints instead.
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

// The protocol is still the page's text here; it becomes an ApiProtocol when the update command
// parses it.
struct EndpointItem {
    std::string protocol;
    std::string base_url;
};

// api_key is optional because the page can save the other settings without sending a key; an
// absent and a blank key are treated alike.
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

constexpr auto record_fields(app::RecordTag<AddProviderRequest>) {
    using R = AddProviderRequest;
    // models is marked keep_default(), yet an empty list is still refused later by
    // add_provider_cmd.
    return app::table<R>("AddProviderRequest", app::field<&R::name>("name"), app::field<&R::api_key>("api_key"),
                         app::field<&R::protocol>("protocol"), app::field<&R::base_url>("base_url"),
                         app::field<&R::models>("models").keep_default());
}

constexpr auto record_fields(app::RecordTag<TestProviderRequest>) {
    using R = TestProviderRequest;
    return app::table<R>("TestProviderRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::protocol>("protocol"), app::field<&R::model_id>("model_id"));
}

constexpr auto record_fields(app::RecordTag<EndpointItem>) {
    using R = EndpointItem;
    return app::table<R>("EndpointItem", app::field<&R::protocol>("protocol"), app::field<&R::base_url>("base_url"));
}

constexpr auto record_fields(app::RecordTag<UpdateProviderBasicRequest>) {
    using R = UpdateProviderBasicRequest;
    return app::table<R>("UpdateProviderBasicRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::name>("name"), app::field<&R::endpoints>("endpoints"),
                         app::field<&R::api_key>("api_key"));
}

constexpr auto record_fields(app::RecordTag<UpdateProviderHeadersRequest>) {
    using R = UpdateProviderHeadersRequest;
    return app::table<R>("UpdateProviderHeadersRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::headers>("headers"));
}

constexpr auto record_fields(app::RecordTag<TestRoleRequest>) {
    return app::table<TestRoleRequest>("TestRoleRequest", app::field<&TestRoleRequest::role>("role"));
}

// Filled by position, so the order must follow the members of ConnectionTestReply. A failed test
// is carried as data in success and error_detail, not as a command error.
ConnectionTestReply test_reply_of(const llm::ConnectionTestVerdict& v) {
    return {v.success, v.message, v.response_text, v.error_detail};
}

// VX_TRY_PREFIXED returns from the function it stands in. This wrapper gives it one of its own, so
// the commands below can prefix a store call's error in a single return statement.
util::Status prefixed_status(std::string_view prefix, util::Status status) {
    VX_TRY_PREFIXED(prefix, std::move(status));
    return {};
}

}  // namespace

}  // namespace commands::provider

namespace config::settings {

// These tables describe types of config::settings, so they stand in that namespace, where lookup
// through the tag finds them. The published names carry a Provider prefix that the C++ types lack.
constexpr auto record_fields(app::RecordTag<EndpointInfo>) {
    using R = EndpointInfo;
    return app::table<R>("ProviderEndpointInfo", app::field<&R::protocol>("protocol"),
                         app::field<&R::base_url>("base_url"));
}

constexpr auto record_fields(app::RecordTag<ModelItem>) {
    using R = ModelItem;
    return app::table<R>("ProviderModelItem", app::field<&R::id>("id"), app::field<&R::capabilities>("capabilities"));
}

// Nests the endpoint and model records described above. It has no field for the API key, so a key
// does not reach the page through this list.
constexpr auto record_fields(app::RecordTag<ProviderListItem>) {
    using R = ProviderListItem;
    return app::table<R>("ProviderListItem", app::field<&R::id>("id"), app::field<&R::name>("name"),
                         app::field<&R::protocols>("protocols"), app::field<&R::endpoints>("endpoints"),
                         app::field<&R::models>("models"), app::field<&R::custom_headers>("custom_headers"));
}

}  // namespace config::settings

namespace commands::provider {

namespace {

// ---- commands

util::Result<std::vector<config::settings::ProviderListItem>> list_providers() {
    // Loaded anew for each request, so the list reflects the store as it is read now.
    auto store = VX_TRY_PREFIXED("加载供应商列表失败: ", config::settings::load_provider_store());
    return config::settings::provider_list_items(store);
}

// The checks run in a fixed order and the first failure is the one shown: with both name and key
// blank, the user sees the message about the name. The store is not touched until all checks have
// passed.
util::Result<std::string> add_provider_cmd(const AddProviderRequest& req) {
    std::string name = util::trim_copy(req.name);
    if (name.empty()) return util::err("供应商名称不能为空");
    std::string key = util::trim_copy(req.api_key);
    if (key.empty()) return util::err("API Key 不能为空");
    // Normalised before it is checked, and the normalised form is also what gets stored, so the
    // checked and the saved URL are the same text.
    std::string base_url = config::settings::normalize_base_url(req.base_url);
    if (auto s = config::settings::validate_base_url(base_url); !s) return util::err(s.error());
    // The emptiness check looks at the converted entries, not at the request, so a list whose
    // names yield no entry is refused just like an empty one.
    std::vector<config::types::ModelEntry> models = config::settings::models_from_names(req.models);
    if (models.empty()) return util::err("请至少填写一个模型 ID");
    auto protocol = config::types::parse_protocol_text(req.protocol);
    if (!protocol) return util::err(protocol.error());
    // The protocol is dereferenced only after its error check above. On success the macro yields
    // the store's string, which becomes the reply.
    return VX_TRY_PREFIXED("添加供应商失败: ",
                           config::settings::add_provider(name, key, *protocol, base_url, std::move(models), {}));
}

// All endpoints are checked before the single store call at the end, so one bad endpoint leaves
// the provider unchanged even if those before it were fine.
util::Status update_provider_basic_cmd(const UpdateProviderBasicRequest& req) {
    std::string name = util::trim_copy(req.name);
    if (name.empty()) return util::err("供应商名称不能为空");
    if (req.endpoints.empty()) return util::err("供应商至少需要一个端点");
    std::vector<config::types::ProtocolEndpoint> endpoints;
    for (const EndpointItem& item : req.endpoints) {
        std::string base_url = config::settings::normalize_base_url(item.base_url);
        // Stops at the first bad endpoint in list order, and within an endpoint the URL is judged
        // before the protocol.
        if (auto s = config::settings::validate_base_url(base_url); !s)
            return util::err(s.error());
        auto protocol = config::types::parse_protocol_text(item.protocol);
        if (!protocol) return util::err(protocol.error());
        endpoints.push_back({*protocol, std::move(base_url)});
    }
    // An empty optional tells the store that no new key was given. For example \" abc \" becomes
    // \"abc\", while a key of three spaces leaves this empty instead of passing on a blank key.
    std::optional<std::string> key;
    if (req.api_key && !util::is_blank(*req.api_key)) key = util::trim_copy(*req.api_key);
    return prefixed_status("更新供应商失败: ",
                           config::settings::update_provider_basic(req.provider_id, name, std::move(endpoints), key));
}

// Header names and values go to the store as received, with no trimming or check at this level.
util::Status update_provider_headers_cmd(const UpdateProviderHeadersRequest& req) {
    return prefixed_status("更新 Headers 失败: ",
                           config::settings::update_provider_headers(req.provider_id, req.headers));
}

util::Status delete_provider_cmd(const std::string& provider_id) {
    return prefixed_status("删除供应商失败: ", config::settings::delete_provider(provider_id));
}

// The id is trimmed before the emptiness check, so one made of spaces is refused and \" m1 \" is
// added as \"m1\".
util::Status add_model_to_provider_cmd(const std::string& provider_id, const std::string& model) {
    std::string model_id = util::trim_copy(model);
    if (model_id.empty()) return util::err("模型 ID 不能为空");
    return prefixed_status("添加模型失败: ", config::settings::add_model_to_provider(provider_id, model_id));
}

// Both ids are passed on exactly as given; unlike adding, deleting does no trimming here.
util::Status delete_model_from_provider_cmd(const std::string& provider_id, const std::string& model_id) {
    return prefixed_status("删除模型失败: ", config::settings::delete_model_from_provider(provider_id, model_id));
}

// Two kinds of failure stay apart: an unknown protocol, or a test that could not produce a
// verdict, is a command error, while a verdict with success false is an ordinary reply that the
// page can show in detail.
util::Result<ConnectionTestReply> test_provider_cmd(const TestProviderRequest& req) {
    auto protocol = config::types::parse_protocol_text(req.protocol);
    if (!protocol) return util::err(protocol.error());
    auto verdict = llm::test_provider_connection(req.provider_id, *protocol, req.model_id);
    if (!verdict) return util::err(verdict.error());
    return test_reply_of(*verdict);
}

// Async rows already run on the pool for blocking work, so the model call is made right here.
util::Result<ConnectionTestReply> test_role_cmd(const TestRoleRequest& req) {
    // The normalised role is what gets tested, but the error quotes the text as the page sent it,
    // shortened by excerpt so that a long input does not flood the message.
    std::optional<std::string> role = llm::normalize_test_role(req.role);
    if (!role) return util::err("不支持的角色: " + util::excerpt(req.role));
    auto verdict = llm::test_role_connection(*role);
    if (!verdict) return util::err(verdict.error());
    return test_reply_of(*verdict);
}

}  // namespace

}  // namespace commands::provider

namespace commands {

// The using directives bring in the handlers and the short descriptor names record and text; a new
// handler with one of those names would make the calls ambiguous.
void register_provider_commands(app::CommandTable& table) {
    using namespace commands::provider;
    using app::args;
    using namespace app::arg;
    table.add_sync("list_providers", args(), list_providers);
    table.add_sync("add_provider_cmd", args(record<AddProviderRequest>("req")), add_provider_cmd);
    table.add_sync("update_provider_basic_cmd", args(record<UpdateProviderBasicRequest>("req")),
                   update_provider_basic_cmd);
    table.add_sync("update_provider_headers_cmd", args(record<UpdateProviderHeadersRequest>("req")),
                   update_provider_headers_cmd);
    table.add_sync("delete_provider_cmd", args(text("providerId")), delete_provider_cmd);
    // Two text arguments in a row: the order must stay provider, then model, since the compiler
    // would accept them swapped.
    table.add_sync("add_model_to_provider_cmd", args(text("providerId"), text("modelId")), add_model_to_provider_cmd);
    table.add_sync("delete_model_from_provider_cmd", args(text("providerId"), text("modelId")),
                   delete_model_from_provider_cmd);
    table.add_sync("test_provider_cmd", args(record<TestProviderRequest>("req")), test_provider_cmd);
    // The one async row of this table; its handler makes a blocking model call.
    table.add_async("test_role_cmd", args(record<TestRoleRequest>("req")), test_role_cmd);
}

}  // namespace commands
