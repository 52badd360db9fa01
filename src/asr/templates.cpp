/*
 * Builds the table of known vendors and derives everything else from it. The table feeds the page
 * through templates_json, supplies the per-vendor rules of the JSON Schema, and tells
 * validate_provider_config which auth fields must be filled. Marking a field as required therefore
 * changes both the schema and the validator. No state is shared: vendor_templates builds a fresh
 * list on every call. The vendor strings tie the parts together, since the validator finds a
 * template by comparing them with the stored vendor's text.
 */
#include "asr/asr.hpp"
#include "util/text.hpp"

namespace asr {

namespace {

constexpr std::string_view kProductSite = "https://vexalo.work";

}  // namespace

// Copies its views into owned strings, so a template does not depend on the lifetime of the
// arguments.
AsrAuthFieldTemplate field(std::string_view key, std::string_view label, bool required, bool sensitive,
                           std::string_view placeholder, std::string_view description) {
    return {std::string(key), std::string(label),       required,
            sensitive,        std::string(placeholder), std::string(description)};
}

// Takes the mode as an enum and stores its text, so the spelling matches the keys that providers
// use in their endpoints map.
AsrEndpointTemplate endpoint(AsrMode mode, std::string_view default_url, std::string_view description) {
    return {std::string(config::asr::mode_text(mode)), std::string(default_url), std::string(description)};
}

// Auth field keys are more than form labels. They are the names that endpoint marks such as
// "{app_id}" refer to, and build_probe_headers looks for some of them ("token", "access_token",
// "api_key") when it makes up credential headers. Renaming a key thus affects stored providers,
// URLs and probes together. A new vendor also has to be added to the enum list in
// unified_provider_json_schema, which is written out by hand.
std::vector<AsrProviderTemplate> vendor_templates() {
    using M = AsrMode;
    const std::vector<std::string> all = {"realtime", "sentence", "file"};
    std::vector<AsrProviderTemplate> t;
    // The realtime URL contains "{app_id}", which is a required field here, so a provider that
    // passes the field check can have the mark filled.
    t.push_back(
        {"tencent",
         "腾讯云 ASR",
         "https://cloud.tencent.com/document/product/1093",
         all,
         {field("app_id", "AppId", true, false, "例如：1250000000", "腾讯云语音识别应用 ID。"),
          field("secret_id", "SecretId", true, true, "AKIDxxxxxxxx", "腾讯云 API 密钥 ID。"),
          field("secret_key", "SecretKey", true, true, "xxxxxxxx", "腾讯云 API 密钥 Key。"),
          field("engine_model_type", "Engine Model", false, false, "16k_zh",
                "可选模型参数，例如 16k_zh、16k_zh_video。")},
         {endpoint(M::Realtime, "wss://asr.cloud.tencent.com/asr/v2/{app_id}", "实时流式识别 WebSocket。"),
          endpoint(M::Sentence, "https://asr.tencentcloudapi.com", "一句话识别 API 域名。"),
          endpoint(M::File, "https://asr.tencentcloudapi.com", "录音文件识别 API 域名。")},
         {{"voice_format", "wav"}, {"needvad", "1"}, {"filter_dirty", "0"}}});
    // The optional "token" field is sent as a Bearer authorization header by the connection test,
    // unless the provider's own headers already set authorization.
    t.push_back(
        {"aliyun",
         "阿里云智能语音交互",
         "https://help.aliyun.com/zh/isi/developer-reference",
         all,
         {field("app_key", "AppKey", true, false, "填写阿里云语音 AppKey", "语音服务应用的 AppKey。"),
          field("access_key_id", "AccessKeyId", true, true, "LTAIxxxxxxxx", "阿里云访问密钥 ID。"),
          field("access_key_secret", "AccessKeySecret", true, true, "xxxxxxxx", "阿里云访问密钥 Secret。"),
          field("token", "Token", false, true, "临时 Token（可选）",
                "如果你使用 STS，可在此填写临时 Token。")},
         {endpoint(M::Realtime, "wss://nls-gateway-cn-shanghai.aliyuncs.com/ws/v1",
                   "实时识别 WebSocket 入口。"),
          endpoint(M::Sentence, "https://nls-gateway-cn-shanghai.aliyuncs.com/stream/v1/asr",
                   "一句话识别 HTTP 入口。"),
          endpoint(M::File, "https://nls-gateway-cn-shanghai.aliyuncs.com/stream/v1/asr",
                   "文件识别 HTTP 入口（按文档参数区分）。")},
         {{"format", "wav"}, {"sample_rate", "16000"}}});
    t.push_back(
        {"baidu",
         "百度智能云语音识别",
         "https://cloud.baidu.com/doc/SPEECH",
         all,
         {field("api_key", "API Key", true, true, "填写百度 API Key", "百度语音应用 API Key。"),
          field("secret_key", "Secret Key", true, true, "填写百度 Secret Key", "百度语音应用 Secret Key。"),
          field("cuid", "CUID", false, false, "设备标识（可选）", "设备唯一标识，可选。")},
         {endpoint(M::Realtime, "wss://vop.baidu.com/realtime_asr", "实时 WebSocket 识别入口。"),
          endpoint(M::Sentence, "https://vop.baidu.com/server_api", "短语音识别 REST 入口。"),
          endpoint(M::File, "https://aip.baidubce.com/rpc/2.0/aasr/v1/create", "录音文件转写任务入口。")},
         {{"dev_pid", "80001"}, {"format", "wav"}}});
    // "project_id" is required because all three URLs carry it as a mark. "region" has no mark in
    // them: the region is part of the host name, so filling in that field alone does not move the
    // endpoint, and the URL itself has to be edited.
    t.push_back(
        {"huawei",
         "华为云 SIS",
         "https://support.huaweicloud.com/api-sis",
         all,
         {field("ak", "Access Key", true, true, "填写华为云 AK", "华为云 API 访问密钥 AK。"),
          field("sk", "Secret Key", true, true, "填写华为云 SK", "华为云 API 访问密钥 SK。"),
          field("project_id", "Project ID", true, false, "区域对应 Project ID", "华为云 IAM 项目 ID。"),
          field("region", "Region", false, false, "cn-north-4", "可选区域，默认 cn-north-4。")},
         {endpoint(M::Realtime, "wss://sis-ext.cn-north-4.myhuaweicloud.com/v1/{project_id}/asr/short-audio",
                   "实时 WebSocket 入口（按区域替换）。"),
          endpoint(M::Sentence,
                   "https://sis-ext.cn-north-4.myhuaweicloud.com/v1/{project_id}/asr/short-audio",
                   "一句话识别 REST 入口。"),
          endpoint(M::File,
                   "https://sis-ext.cn-north-4.myhuaweicloud.com/v1/{project_id}/asr/transcriber/jobs",
                   "录音文件转写任务入口。")},
         {{"audio_format", "wav"}, {"sample_rate", "16000"}}});
    // File mode is absent from both the mode list and the endpoints, so validating this vendor for
    // "file" adds a warning that the template does not support it. The sentence endpoint is a wss
    // address as well, so testing that mode performs a WebSocket handshake and not a GET.
    t.push_back({"xfyun",
                 "讯飞开放平台",
                 "https://www.xfyun.cn/doc/asr",
                 {"realtime", "sentence"},
                 {field("app_id", "AppId", true, false, "填写讯飞 AppId", "讯飞应用 ID。"),
                  field("api_key", "API Key", true, true, "填写讯飞 API Key", "讯飞 API Key。"),
                  field("api_secret", "API Secret", true, true, "填写讯飞 API Secret", "讯飞 API Secret。")},
                 {endpoint(M::Realtime, "wss://iat-api.xfyun.cn/v2/iat", "流式听写 WebSocket 入口。"),
                  endpoint(M::Sentence, "wss://iat-api.xfyun.cn/v2/iat",
                           "短音频听写与流式共享入口，通常限制单次时长。")},
                 {{"language", "zh_cn"}, {"accent", "mandarin"}}});
    t.push_back(
        {"volcengine",
         "火山引擎语音识别",
         "https://www.volcengine.com/docs/6561",
         all,
         {field("app_id", "AppId", true, false, "填写火山引擎 AppId", "火山引擎语音应用 AppId。"),
          field("access_token", "Access Token", true, true, "填写 Access Token", "火山引擎语音访问令牌。"),
          field("cluster", "Cluster", false, false, "volcengine_streaming_common",
                "可选集群标识，按控制台开通能力填写。")},
         {endpoint(M::Realtime, "wss://openspeech.bytedance.com/api/v2/asr", "实时语音识别 WebSocket 入口。"),
          endpoint(M::Sentence, "https://openspeech.bytedance.com/api/v1/asr", "短语音识别 HTTP 入口。"),
          endpoint(M::File, "https://openspeech.bytedance.com/api/v1/asr/submit", "录音文件识别任务入口。")},
         {{"format", "wav"}, {"sample_rate", "16000"}}});
    // With no required field, this entry can never produce missing fields, and the schema gives it
    // no rule of its own.
    t.push_back({"custom",
                 "自定义 ASR",
                 std::string(kProductSite) + "/docs/asr-provider-schema",
                 all,
                 {field("api_key", "API Key", false, true, "可选", "自定义服务可按需配置认证字段。")},
                 {endpoint(M::Realtime, "wss://asr.example.com/asr/realtime", "自定义实时入口。"),
                  endpoint(M::Sentence, "https://asr.example.com/asr/sentence", "自定义一句话入口。"),
                  endpoint(M::File, "https://asr.example.com/asr/file", "自定义文件转写入口。")},
                 {{"format", "wav"}}});
    return t;
}

// Uses ordered JSON so that keys come out in the order they are assigned below; a plain json
// object would sort them.
nlohmann::ordered_json templates_json(const std::vector<AsrProviderTemplate>& templates) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : templates) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["vendor"] = t.vendor;
        j["label"] = t.label;
        j["docs_url"] = t.docs_url;
        j["supported_modes"] = t.supported_modes;
        nlohmann::ordered_json fields = nlohmann::ordered_json::array();
        for (const auto& f : t.auth_fields) {
            nlohmann::ordered_json fj = nlohmann::ordered_json::object();
            fj["key"] = f.key;
            fj["label"] = f.label;
            fj["required"] = f.required;
            fj["sensitive"] = f.sensitive;
            fj["placeholder"] = f.placeholder;
            fj["description"] = f.description;
            fields.push_back(std::move(fj));
        }
        j["auth_fields"] = std::move(fields);
        nlohmann::ordered_json eps = nlohmann::ordered_json::array();
        for (const auto& e : t.endpoint_mapping) {
            nlohmann::ordered_json ej = nlohmann::ordered_json::object();
            ej["mode"] = e.mode;
            ej["default_url"] = e.default_url;
            ej["description"] = e.description;
            eps.push_back(std::move(ej));
        }
        j["endpoint_mapping"] = std::move(eps);
        // default_params is a key-sorted json, a different type from the ordered one, so it is
        // carried over by writing it as text and parsing it again. Its own keys therefore stay in
        // sorted order.
        j["default_params"] = nlohmann::ordered_json::parse(t.default_params.dump());
        out.push_back(std::move(j));
    }
    return out;
}

namespace unified_provider_json_schema_detail {

// Builds an if/then pair: when vendor equals the given text, auth must contain the listed keys.
// For "tencent" these are app_id, secret_id and secret_key. An "if" on an absent property also
// holds, so a provider with no vendor triggers every rule, but such a provider is already invalid
// because vendor is required.
nlohmann::json required_rule(std::string_view vendor, const std::vector<std::string>& keys) {
    nlohmann::json rule;
    rule["if"]["properties"]["vendor"]["const"] = std::string(vendor);
    nlohmann::json auth;
    auth["type"] = "object";
    auth["required"] = keys;
    auth["additionalProperties"] = {{"type", "string"}};
    rule["then"]["properties"]["auth"] = std::move(auth);
    return rule;
}

}  // namespace unified_provider_json_schema_detail

// Describes the whole configuration: a version, an optional active provider id and a list of
// providers. The provider, mode and vendor shapes live under "$defs" and are reached through
// "$ref", so the mode names are written once and serve both supported_modes and the keys of
// endpoints.
nlohmann::json unified_provider_json_schema() {
    using nlohmann::json;
    using unified_provider_json_schema_detail::required_rule;
    // Permits any keys but only string values. Empty strings satisfy it, so the schema checks that
    // a required auth key exists, while validate_provider_config also rejects a blank value.
    json string_map = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
    json provider;
    provider["type"] = "object";
    provider["required"] = {"id",        "name", "vendor", "enabled", "supported_modes",
                            "endpoints", "auth", "params", "headers"};
    // "updated_at" is left out of the required list and may be null, so a provider without a
    // timestamp is valid. An endpoint must not be an empty string, though the schema does not look
    // at its URL form.
    provider["properties"] = {
        {"id", {{"type", "string"}, {"minLength", 1}}},
        {"name", {{"type", "string"}, {"minLength", 1}}},
        {"vendor", {{"$ref", "#/$defs/vendor"}}},
        {"enabled", {{"type", "boolean"}, {"default", true}}},
        {"supported_modes",
         {{"type", "array"}, {"items", {{"$ref", "#/$defs/mode"}}}, {"minItems", 1}, {"uniqueItems", true}}},
        {"endpoints",
         {{"type", "object"},
          {"propertyNames", {{"$ref", "#/$defs/mode"}}},
          {"additionalProperties", {{"type", "string"}, {"minLength", 1}}}}},
        {"auth", string_map},
        {"params", string_map},
        {"headers", string_map},
        {"updated_at", {{"type", json::array({"string", "null"})}, {"format", "date-time"}}}};
    // One rule per vendor, taken from the template's required flags, so the rules follow the table
    // without a second list. "custom" is passed over because it demands nothing. Under "allOf"
    // each rule is applied, but only the one matching the provider's vendor adds a demand.
    json rules = json::array();
    for (const auto& t : vendor_templates()) {
        if (t.vendor == "custom") continue;
        std::vector<std::string> keys;
        for (const auto& f : t.auth_fields)
            if (f.required) keys.push_back(f.key);
        rules.push_back(required_rule(t.vendor, keys));
    }
    provider["allOf"] = std::move(rules);

    json schema;
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    schema["$id"] = std::string(kProductSite) + "/schemas/asr-provider-config.schema.json";
    schema["title"] = "Vexalo ASR Provider Config";
    schema["description"] = "统一 ASR Provider 配置结构，可用于设置页、后端校验和导入导出。";
    schema["type"] = "object";
    schema["required"] = {"version", "providers"};
    schema["properties"] = {
        {"version", {{"type", "integer"}, {"minimum", 1}}},
        {"active_provider_id", {{"type", "string"}, {"description", "当前启用的默认 ASR provider id。"}}},
        {"providers", {{"type", "array"}, {"items", {{"$ref", "#/$defs/provider"}}}}}};
    // Both enums are literal lists. They have to stay equal to the vendor strings in
    // vendor_templates and to the texts of the modes, or a provider made from a template would
    // fail the schema.
    schema["$defs"] = {
        {"mode", {{"type", "string"}, {"enum", {"realtime", "sentence", "file"}}}},
        {"vendor",
         {{"type", "string"},
          {"enum", {"tencent", "aliyun", "baidu", "huawei", "xfyun", "volcengine", "custom"}}}},
        {"provider", std::move(provider)}};
    return schema;
}

// Takes auth already decrypted, since it tests the values for blankness. Missing required fields
// and warnings are gathered separately, and success needs both lists to be empty. A caller that
// can live with warnings, as test_provider does, must look at missing_fields instead.
AsrValidationResult validate_provider_config(const AsrProviderConfig& provider,
                                             const config::asr::StringMap& auth,
                                             std::optional<AsrMode> mode) {
    AsrValidationResult r;
    std::optional<AsrMode> chosen = mode;
    // Without a requested mode the first supported one is checked. If there is none either, r.mode
    // stays empty and the mode-specific checks are skipped, leaving the warning about
    // supported_modes.
    if (!chosen && !provider.supported_modes.empty()) chosen = provider.supported_modes.front();
    if (chosen) r.mode = std::string(config::asr::mode_text(*chosen));
    if (provider.supported_modes.empty())
        r.warnings.push_back("未配置 supported_modes，建议至少启用一个模式");
    if (chosen) {
        const std::string m(config::asr::mode_text(*chosen));
        bool enabled = false;
        for (auto s : provider.supported_modes) enabled = enabled || s == *chosen;
        if (!enabled) r.warnings.push_back("模式 " + m + " 未在供应商的 supported_modes 中启用");
        // Tests only that an entry exists; a blank endpoint draws no warning at this point.
        if (provider.endpoints.find(m) == provider.endpoints.end())
            r.warnings.push_back("模式 " + m + " 缺少 endpoint 配置");
    }
    const std::string vendor(config::asr::vendor_text(provider.vendor));
    // A vendor whose text matches no template adds neither missing fields nor warnings in this
    // loop.
    for (const auto& t : vendor_templates()) {
        if (t.vendor != vendor) continue;
        for (const auto& f : t.auth_fields) {
            if (!f.required) continue;
            auto it = auth.find(f.key);
            // A field of nothing but whitespace counts as missing, the same as an absent key. The
            // template's key goes into the list, not its label, so the page can find the matching
            // input.
            if (it == auth.end() || util::is_blank(it->second)) r.missing_fields.push_back(f.key);
        }
        if (chosen) {
            const std::string m(config::asr::mode_text(*chosen));
            bool offered = false;
            for (const auto& s : t.supported_modes) offered = offered || s == m;
            if (!offered) r.warnings.push_back("供应商模板 " + t.label + " 不支持模式 " + m);
        }
    }
    // The message reports the most serious finding: with one missing field and two warnings it
    // names the field, and the warnings are still returned in their own list.
    if (!r.missing_fields.empty()) {
        std::string joined;
        for (const auto& k : r.missing_fields) joined += (joined.empty() ? "" : ", ") + k;
        r.message = "配置缺少必填认证字段：" + joined;
    } else if (!r.warnings.empty()) {
        r.message = "配置存在可用性风险，请根据提示修正";
    } else {
        r.success = true;
        r.message = "配置校验通过，可用于语音输入";
    }
    return r;
}

nlohmann::ordered_json validation_json(const AsrValidationResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["success"] = r.success;
    // An absent mode is written as an explicit null, so the key is present in every result.
    j["mode"] = r.mode ? nlohmann::ordered_json(*r.mode) : nlohmann::ordered_json(nullptr);
    j["message"] = r.message;
    j["missing_fields"] = r.missing_fields;
    j["warnings"] = r.warnings;
    return j;
}

}  // namespace asr
