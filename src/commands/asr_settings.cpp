// Speech-recognition provider settings, templates and schema. Stored credentials and credential
// headers reach the page only as ASR_AUTH_MASK.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "asr/asr.hpp"
#include "commands/asr.hpp"
#include "commands/register.hpp"
#include "commands/tts.hpp"
#include "config/endpoint_url.hpp"
#include "util/text.hpp"

namespace asr {

// The answer forms of the vendor templates and of a validation, in the order the page has always
// received their keys.
constexpr auto record_fields(app::RecordTag<AsrAuthFieldTemplate>) {
    using R = AsrAuthFieldTemplate;
    // These overloads sit in the namespace of the types they describe, because an unqualified call
    // with a RecordTag finds them there by argument-dependent lookup. Moved into commands::asr,
    // they would no longer be found that way.
    return app::table<R>("AsrAuthFieldTemplate", app::field<&R::key>("key"), app::field<&R::label>("label"),
                         app::field<&R::required>("required"), app::field<&R::sensitive>("sensitive"),
                         app::field<&R::placeholder>("placeholder"), app::field<&R::description>("description"));
}

constexpr auto record_fields(app::RecordTag<AsrEndpointTemplate>) {
    using R = AsrEndpointTemplate;
    return app::table<R>("AsrEndpointTemplate", app::field<&R::mode>("mode"),
                         app::field<&R::default_url>("default_url"), app::field<&R::description>("description"));
}

constexpr auto record_fields(app::RecordTag<AsrProviderTemplate>) {
    using R = AsrProviderTemplate;
    return app::table<R>("AsrProviderTemplate", app::field<&R::vendor>("vendor"), app::field<&R::label>("label"),
                         app::field<&R::docs_url>("docs_url"), app::field<&R::supported_modes>("supported_modes"),
                         app::field<&R::auth_fields>("auth_fields"),
                         app::field<&R::endpoint_mapping>("endpoint_mapping"),
                         app::field<&R::default_params>("default_params"));
}

constexpr auto record_fields(app::RecordTag<AsrValidationResult>) {
    using R = AsrValidationResult;
    return app::table<R>("AsrValidationResult", app::field<&R::success>("success"), app::field<&R::mode>("mode"),
                         app::field<&R::message>("message"), app::field<&R::missing_fields>("missing_fields"),
                         app::field<&R::warnings>("warnings"));
}

}  // namespace asr

namespace commands::asr {

namespace {

using app::OrderedJson;
namespace store = config::asr;

// Carries a whole provider, not a set of changes. The initializers count for the fields that
// record_fields marks keep_default: enabled starts as true and set_active as false.
struct UpsertAsrProviderRequest {
    std::optional<std::string> provider_id;
    std::string name, vendor;
    bool enabled = true;
    std::vector<std::string> supported_modes;
    StringMap endpoints, auth, params, headers;
    bool set_active = false;
};

constexpr auto record_fields(app::RecordTag<UpsertAsrProviderRequest>) {
    using R = UpsertAsrProviderRequest;
    // provider_id, name and vendor are the fields without keep_default. A blank name is turned
    // away later by upsert_asr_provider_cmd, and the vendor text has to pass parse_vendor there.
    return app::table<R>("UpsertAsrProviderRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::name>("name"), app::field<&R::vendor>("vendor"),
                         app::field<&R::enabled>("enabled").keep_default(),
                         app::field<&R::supported_modes>("supported_modes").keep_default(),
                         app::field<&R::endpoints>("endpoints").keep_default(),
                         app::field<&R::auth>("auth").keep_default(),
                         app::field<&R::params>("params").keep_default(),
                         app::field<&R::headers>("headers").keep_default(),
                         app::field<&R::set_active>("set_active").keep_default());
}

struct ValidateAsrProviderRequest {
    std::string provider_id;
    std::optional<std::string> mode;
};

constexpr auto record_fields(app::RecordTag<ValidateAsrProviderRequest>) {
    using R = ValidateAsrProviderRequest;
    return app::table<R>("ValidateAsrProviderRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::mode>("mode"));
}

struct SetActiveAsrProviderRequest {
    std::string provider_id;
};

constexpr auto record_fields(app::RecordTag<SetActiveAsrProviderRequest>) {
    using R = SetActiveAsrProviderRequest;
    return app::table<R>("SetActiveAsrProviderRequest", app::field<&R::provider_id>("provider_id"));
}

// One provider as the settings tab sees it: stored credentials and credential headers masked.
struct AsrProviderAnswer {
    std::string id, vendor, name;
    bool enabled = false;
    std::vector<std::string> supported_modes;
    // auth holds the stored keys with the mask as their value, so the page can show which
    // credentials are set. In headers, only credential entries are masked; endpoints and params go
    // out as stored.
    StringMap endpoints, auth, params, headers;
    std::optional<std::string> updated_at;
    // These two lists and configured come from one run of validate_provider_config, made afresh
    // for each answer, so they are not part of what is stored.
    std::vector<std::string> missing_auth_fields, warnings;
    bool configured = false;
};

constexpr auto record_fields(app::RecordTag<AsrProviderAnswer>) {
    using R = AsrProviderAnswer;
    return app::table<R>("AsrProviderAnswer", app::field<&R::id>("id"), app::field<&R::vendor>("vendor"),
                         app::field<&R::name>("name"), app::field<&R::enabled>("enabled"),
                         app::field<&R::supported_modes>("supported_modes"),
                         app::field<&R::endpoints>("endpoints"), app::field<&R::auth>("auth"),
                         app::field<&R::params>("params"), app::field<&R::headers>("headers"),
                         app::field<&R::updated_at>("updated_at"),
                         app::field<&R::missing_auth_fields>("missing_auth_fields"),
                         app::field<&R::warnings>("warnings"), app::field<&R::configured>("configured"));
}

struct AsrSettingsAnswer {
    // Copied from the store as it is, without a check that the id occurs in providers.
    std::string active_provider_id;
    std::vector<AsrProviderAnswer> providers;
};

constexpr auto record_fields(app::RecordTag<AsrSettingsAnswer>) {
    using R = AsrSettingsAnswer;
    return app::table<R>("AsrSettingsAnswer", app::field<&R::active_provider_id>("active_provider_id"),
                         app::field<&R::providers>("providers"));
}

}  // namespace

// Used by both the validate command here and the connection test. The id and the mode are checked
// before the store is read, so a bad request is reported as such even when the store cannot be
// loaded.
util::Result<RequestedProvider> find_requested_provider(const std::string& provider_id,
                                                        const std::optional<std::string>& mode) {
    const std::string id = util::trim_copy(provider_id);
    if (id.empty()) return util::err("ASR 供应商 ID 不能为空");
    RequestedProvider out;
    // A missing mode and a blank one both leave out.mode empty, which callers pass on as "no
    // particular mode". Text that parse_mode does not accept ends the request.
    if (mode && !util::is_blank(*mode)) {
        out.mode = VX_TRY(store::parse_mode(*mode));
    }
    auto s = VX_TRY_PREFIXED("读取 ASR 配置失败: ", store::load_asr_provider_store());
    const AsrProviderConfig* provider = nullptr;
    // The loop runs to the end, so the last match wins if an id occurs twice: for stored ids a, b,
    // a and a request of " a ", the trimmed id picks the third entry.
    for (const auto& p : s.providers)
        if (p.id == id) provider = &p;
    if (provider == nullptr) return util::err("ASR 供应商未找到: " + id);
    // The pointer leads into the local store s, so the provider is copied out before s goes away.
    out.provider = *provider;
    return out;
}

namespace {

// Builds the settings tab's answer from the store, one item per provider in stored order. A
// decryption error in one provider ends the whole command, so the page gets either the full list
// or an error, not a partial list.
util::Result<AsrSettingsAnswer> get_asr_settings() {
    auto s = VX_TRY_PREFIXED("读取 ASR 配置失败: ", store::load_asr_provider_store());
    AsrSettingsAnswer out;
    out.active_provider_id = s.active_provider_id;
    for (const auto& p : s.providers) {
        auto auth = VX_TRY_PREFIXED("解密 ASR 认证字段失败: ", store::decrypt_asr_provider_auth(p));
        auto secret_headers = VX_TRY_PREFIXED("解密 ASR 认证字段失败: ", store::decrypt_asr_provider_headers(p));
        // Validation needs the decrypted values, so it runs before anything is masked. No mode is
        // passed, since the tab asks about the provider as a whole.
        auto v = ::asr::validate_provider_config(p, auth, std::nullopt);
        AsrProviderAnswer item;
        item.id = p.id;
        item.vendor = std::string(store::vendor_text(p.vendor));
        item.name = p.name;
        item.enabled = p.enabled;
        for (auto m : p.supported_modes) item.supported_modes.emplace_back(store::mode_text(m));
        item.endpoints = p.endpoints;
        // Only the key is taken over; the decrypted value stays in this function. The keys come
        // from the decrypted map rather than from p.
        for (const auto& [k, value] : auth) item.auth[k] = std::string(store::ASR_AUTH_MASK);
        item.params = p.params;
        // The plain copy has to come first. The two loops after it write the mask over its
        // entries, and copying later would put the stored values back.
        item.headers = p.headers;
        // A decrypted header that is not among the plain ones is added here, so the page still
        // learns that it is set.
        for (const auto& [k, value] : secret_headers) item.headers[k] = std::string(store::ASR_AUTH_MASK);
        // A credential header written in the clear by an older version is masked as well.
        for (auto& [k, value] : item.headers)
            if (store::is_credential_header(k)) value = std::string(store::ASR_AUTH_MASK);
        item.updated_at = p.updated_at;
        item.missing_auth_fields = v.missing_fields;
        item.warnings = v.warnings;
        item.configured = v.success;
        out.providers.push_back(std::move(item));
    }
    return out;
}

// Creates or changes a provider and answers with the string the store returns. Name, vendor, modes
// and endpoint addresses are all checked before the store is called, so a rejected request changes
// nothing.
util::Result<std::string> upsert_asr_provider_cmd(const UpsertAsrProviderRequest& req) {
    std::string name = util::trim_copy(req.name);
    if (name.empty()) return util::err("ASR 供应商名称不能为空");
    auto vendor = VX_TRY(store::parse_vendor(req.vendor));
    std::vector<AsrMode> modes;
    // One mode that does not parse rejects the whole request. Order and repeats are kept as sent:
    // two equal entries give two entries in modes.
    for (const auto& m : req.supported_modes) modes.push_back(VX_TRY(store::parse_mode(m)));
    for (const auto& [k, v] : req.endpoints) {
        // A blank address counts as not filled in and skips the check. The others are checked in
        // trimmed form, with the same address rule as the speech-output settings.
        if (util::is_blank(v)) continue;
        VX_TRY(config::settings::validate_tts_endpoint_url(util::trim(v)));
    }
    store::AsrProviderUpsert up;
    // A blank id is treated like a missing one: up.provider_id then keeps its initial state, so
    // the store receives no id made of spaces.
    if (req.provider_id && !util::is_blank(*req.provider_id))
        up.provider_id = util::trim_copy(*req.provider_id);
    up.name = name;
    up.vendor = vendor;
    up.enabled = req.enabled;
    up.supported_modes = modes;
    up.endpoints = commands::tts::normalize_kv_map(req.endpoints);
    up.auth = commands::tts::normalize_kv_map(req.auth);
    up.params = commands::tts::normalize_kv_map(req.params);
    up.headers = commands::tts::normalize_kv_map(req.headers);
    up.set_active = req.set_active;
    // The page gets ASR_AUTH_MASK in place of secrets, so a form saved without retyping them sends
    // the mask back as the value. This flag tells the store to expect that; without it, the mask
    // itself could be taken for the new credential.
    up.restore_masks = true;
    return VX_TRY_PREFIXED("保存 ASR 供应商失败: ", store::upsert_asr_provider(up));
}

// The id is trimmed before the lookup, as in the other provider commands, so " a " and "a" name
// the same provider. A blank id is refused without calling the store.
util::Status delete_asr_provider_cmd(const std::string& provider_id) {
    std::string id = util::trim_copy(provider_id);
    if (id.empty()) return util::err("ASR 供应商 ID 不能为空");
    VX_TRY_PREFIXED("删除 ASR 供应商失败: ", store::delete_asr_provider(id));
    return {};
}

util::Status set_active_asr_provider_cmd(const SetActiveAsrProviderRequest& req) {
    std::string id = util::trim_copy(req.provider_id);
    if (id.empty()) return util::err("ASR 供应商 ID 不能为空");
    // Whether the id exists is left to the store; its error comes back with the prefix in front.
    VX_TRY_PREFIXED("切换 ASR 供应商失败: ", store::set_active_asr_provider(id));
    return {};
}

// Validates the provider as stored, so unsaved edits in the form have no part in the result.
// Missing fields are reported inside AsrValidationResult; an error is answered only if the
// provider cannot be found, the mode cannot be parsed or the credentials cannot be decrypted.
util::Result<::asr::AsrValidationResult> validate_asr_provider_cmd(const ValidateAsrProviderRequest& req) {
    auto found = VX_TRY(find_requested_provider(req.provider_id, req.mode));
    auto auth = VX_TRY_PREFIXED("解密 ASR 认证字段失败: ", store::decrypt_asr_provider_auth(found.provider));
    return ::asr::validate_provider_config(found.provider, auth, found.mode);
}

// The answer is already wrapped by plain_value, while the declared Reply type still names the
// record type the page receives.
app::Reply<std::vector<::asr::AsrProviderTemplate>> list_templates() {
    return app::ApiResponse::plain_value(app::to_answer_json(::asr::vendor_templates()));
}

// The schema is a JSON Schema document: free JSON on the page too.
app::Reply<app::OrderedJson> get_schema() {
    // The schema is written out as text and parsed again to turn it into OrderedJson, which keeps
    // keys in the order the text has them.
    return app::ApiResponse::plain_value(OrderedJson::parse(::asr::unified_provider_json_schema().dump()));
}

}  // namespace

// Has to stay outside the unnamed namespace: register_asr_commands in asr_probe.cpp calls it and
// needs it to have external linkage.
void register_asr_settings(app::CommandTable& table) {
    using namespace app::arg;
    table.add_sync("get_asr_settings", app::args(), get_asr_settings);
    table.add_sync("upsert_asr_provider_cmd", app::args(record<UpsertAsrProviderRequest>("req")),
                   upsert_asr_provider_cmd);
    table.add_sync("set_active_asr_provider_cmd", app::args(record<SetActiveAsrProviderRequest>("req")),
                   set_active_asr_provider_cmd);
    table.add_sync("validate_asr_provider_cmd", app::args(record<ValidateAsrProviderRequest>("req")),
                   validate_asr_provider_cmd);
    // The one command here that takes its id as a bare text argument named providerId; set_active
    // and validate expect it as provider_id inside a req record.
    table.add_sync("delete_asr_provider_cmd", app::args(text("providerId")), delete_asr_provider_cmd);
    table.add_sync("list_asr_provider_templates_cmd", app::args(), list_templates);
    table.add_sync("get_asr_provider_schema_cmd", app::args(), get_schema);
}

}  // namespace commands::asr
