// Speech-recognition provider settings, templates and schema. Stored credentials and credential
// headers reach the page only as ASR_AUTH_MASK.
#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "asr/asr.hpp"
#include "commands/asr.hpp"
#include "commands/register.hpp"
#include "commands/tts.hpp"
#include "config/endpoint_url.hpp"
#include "util/text.hpp"

namespace commands::asr {

namespace {

using app::OrderedJson;
namespace store = config::asr;

struct UpsertAsrProviderRequest {
    std::optional<std::string> provider_id;
    std::string name, vendor;
    bool enabled = true;
    std::vector<std::string> supported_modes;
    StringMap endpoints, auth, params, headers;
    bool set_active = false;
};

StringMap opt_map(app::JsonFields& f, std::string_view key) {
    if (f.opt_value(key) == nullptr) return {};
    return f.text_map(key);
}

util::Result<UpsertAsrProviderRequest> read_upsert(const app::Json& v) {
    app::JsonFields f(v, "UpsertAsrProviderRequest");
    UpsertAsrProviderRequest r;
    r.provider_id = f.opt_text("provider_id");
    r.name = f.text("name");
    r.vendor = f.text("vendor");
    r.enabled = f.opt_boolean("enabled").value_or(true);
    r.supported_modes = f.opt_text_list("supported_modes").value_or(std::vector<std::string>{});
    r.endpoints = opt_map(f, "endpoints");
    r.auth = opt_map(f, "auth");
    r.params = opt_map(f, "params");
    r.headers = opt_map(f, "headers");
    r.set_active = f.opt_boolean("set_active").value_or(false);
    if (!f.ok()) return f.error();
    return r;
}

struct ValidateAsrProviderRequest {
    std::string provider_id;
    std::optional<std::string> mode;
};

util::Result<ValidateAsrProviderRequest> read_validate(const app::Json& v) {
    app::JsonFields f(v, "ValidateAsrProviderRequest");
    ValidateAsrProviderRequest r;
    r.provider_id = f.text("provider_id");
    r.mode = f.opt_text("mode");
    if (!f.ok()) return f.error();
    return r;
}

struct SetActiveAsrProviderRequest {
    std::string provider_id;
};

util::Result<SetActiveAsrProviderRequest> read_set_active(const app::Json& v) {
    app::JsonFields f(v, "SetActiveAsrProviderRequest");
    SetActiveAsrProviderRequest r{f.text("provider_id")};
    if (!f.ok()) return f.error();
    return r;
}

OrderedJson string_map_json(const StringMap& m) {
    OrderedJson j = OrderedJson::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
}

}  // namespace

util::Result<RequestedProvider> find_requested_provider(const std::string& provider_id,
                                                        const std::optional<std::string>& mode) {
    const std::string id = util::trim_copy(provider_id);
    if (id.empty()) return util::err("ASR 供应商 ID 不能为空");
    RequestedProvider out;
    if (mode && !util::is_blank(*mode)) {
        out.mode = VX_TRY(store::parse_mode(*mode));
    }
    auto s = VX_TRY_PREFIXED("读取 ASR 配置失败: ", store::load_asr_provider_store());
    const AsrProviderConfig* provider = nullptr;
    for (const auto& p : s.providers)
        if (p.id == id) provider = &p;
    if (provider == nullptr) return util::err("ASR 供应商未找到: " + id);
    out.provider = *provider;
    return out;
}

namespace {

app::ApiResponse get_asr_settings(const app::Args&) {
    auto s = store::load_asr_provider_store();
    if (!s) return app::ApiResponse::error_text("读取 ASR 配置失败: " + s.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& p : s->providers) {
        auto auth = store::decrypt_asr_provider_auth(p);
        if (!auth) return app::ApiResponse::error_text("解密 ASR 认证字段失败: " + auth.error());
        auto secret_headers = store::decrypt_asr_provider_headers(p);
        if (!secret_headers)
            return app::ApiResponse::error_text("解密 ASR 认证字段失败: " + secret_headers.error());
        auto v = ::asr::validate_provider_config(p, *auth, std::nullopt);
        OrderedJson item = OrderedJson::object();
        item["id"] = p.id;
        item["vendor"] = std::string(store::vendor_text(p.vendor));
        item["name"] = p.name;
        item["enabled"] = p.enabled;
        std::vector<std::string> modes;
        for (auto m : p.supported_modes) modes.emplace_back(store::mode_text(m));
        item["supported_modes"] = modes;
        item["endpoints"] = string_map_json(p.endpoints);
        OrderedJson masked = OrderedJson::object();
        for (const auto& [k, value] : *auth) masked[k] = std::string(store::ASR_AUTH_MASK);
        item["auth"] = std::move(masked);
        item["params"] = string_map_json(p.params);
        StringMap headers = p.headers;
        for (const auto& [k, value] : *secret_headers) headers[k] = std::string(store::ASR_AUTH_MASK);
        // A credential header written in the clear by an older version is masked as well.
        for (auto& [k, value] : headers)
            if (store::is_credential_header(k)) value = std::string(store::ASR_AUTH_MASK);
        item["headers"] = string_map_json(headers);
        item["updated_at"] = p.updated_at ? OrderedJson(*p.updated_at) : OrderedJson(nullptr);
        item["missing_auth_fields"] = v.missing_fields;
        item["warnings"] = v.warnings;
        item["configured"] = v.success;
        items.push_back(std::move(item));
    }
    OrderedJson data = OrderedJson::object();
    data["active_provider_id"] = s->active_provider_id;
    data["providers"] = std::move(items);
    return app::ApiResponse::success(std::move(data));
}

app::ApiResponse upsert_asr_provider_cmd(const app::Args& a) {
    const auto& req = a.record<UpsertAsrProviderRequest>(0);
    std::string name = util::trim_copy(req.name);
    if (name.empty()) return app::ApiResponse::error_text("ASR 供应商名称不能为空");
    auto vendor = store::parse_vendor(req.vendor);
    if (!vendor) return app::ApiResponse::error_text(vendor.error());
    std::vector<AsrMode> modes;
    for (const auto& m : req.supported_modes) {
        auto mode = store::parse_mode(m);
        if (!mode) return app::ApiResponse::error_text(mode.error());
        modes.push_back(*mode);
    }
    for (const auto& [k, v] : req.endpoints) {
        if (util::is_blank(v)) continue;
        if (auto s = config::settings::validate_tts_endpoint_url(util::trim(v)); !s)
            return app::ApiResponse::error_text(s.error());
    }
    store::AsrProviderUpsert up;
    if (req.provider_id && !util::is_blank(*req.provider_id))
        up.provider_id = util::trim_copy(*req.provider_id);
    up.name = name;
    up.vendor = *vendor;
    up.enabled = req.enabled;
    up.supported_modes = modes;
    up.endpoints = commands::tts::normalize_kv_map(req.endpoints);
    up.auth = commands::tts::normalize_kv_map(req.auth);
    up.params = commands::tts::normalize_kv_map(req.params);
    up.headers = commands::tts::normalize_kv_map(req.headers);
    up.set_active = req.set_active;
    up.restore_masks = true;
    auto id = store::upsert_asr_provider(up);
    if (!id) return app::ApiResponse::error_text("保存 ASR 供应商失败: " + id.error());
    return app::ApiResponse::success(*id);
}

app::ApiResponse delete_asr_provider_cmd(const app::Args& a) {
    std::string id = util::trim_copy(a.text(0));
    if (id.empty()) return app::ApiResponse::error_text("ASR 供应商 ID 不能为空");
    if (auto s = store::delete_asr_provider(id); !s)
        return app::ApiResponse::error_text("删除 ASR 供应商失败: " + s.error());
    return app::ApiResponse::success();
}

app::ApiResponse set_active_asr_provider_cmd(const app::Args& a) {
    std::string id = util::trim_copy(a.record<SetActiveAsrProviderRequest>(0).provider_id);
    if (id.empty()) return app::ApiResponse::error_text("ASR 供应商 ID 不能为空");
    if (auto s = store::set_active_asr_provider(id); !s)
        return app::ApiResponse::error_text("切换 ASR 供应商失败: " + s.error());
    return app::ApiResponse::success();
}

app::ApiResponse validate_asr_provider_cmd(const app::Args& a) {
    const auto& req = a.record<ValidateAsrProviderRequest>(0);
    auto found = find_requested_provider(req.provider_id, req.mode);
    if (!found) return app::ApiResponse::error_text(found.error());
    auto auth = store::decrypt_asr_provider_auth(found->provider);
    if (!auth) return app::ApiResponse::error_text("解密 ASR 认证字段失败: " + auth.error());
    return app::ApiResponse::success(
        ::asr::validation_json(::asr::validate_provider_config(found->provider, *auth, found->mode)));
}

app::ApiResponse list_templates(const app::Args&) {
    return app::ApiResponse::plain_value(::asr::templates_json(::asr::vendor_templates()));
}

app::ApiResponse get_schema(const app::Args&) {
    return app::ApiResponse::plain_value(OrderedJson::parse(::asr::unified_provider_json_schema().dump()));
}

}  // namespace

void register_asr_settings(app::CommandTable& table) {
    table.add_sync("get_asr_settings", {}, get_asr_settings);
    table.add_sync("upsert_asr_provider_cmd",
                   {app::arg::record<UpsertAsrProviderRequest>("req", read_upsert)}, upsert_asr_provider_cmd);
    table.add_sync("set_active_asr_provider_cmd",
                   {app::arg::record<SetActiveAsrProviderRequest>("req", read_set_active)},
                   set_active_asr_provider_cmd);
    table.add_sync("validate_asr_provider_cmd",
                   {app::arg::record<ValidateAsrProviderRequest>("req", read_validate)},
                   validate_asr_provider_cmd);
    table.add_sync("delete_asr_provider_cmd", {app::arg::text("providerId")}, delete_asr_provider_cmd);
    table.add_sync("list_asr_provider_templates_cmd", {}, list_templates);
    table.add_sync("get_asr_provider_schema_cmd", {}, get_schema);
}

}  // namespace commands::asr
