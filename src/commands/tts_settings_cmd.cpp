// The speech-synthesis provider settings commands. No answer carries a credential value: the page
// learns which fields are required, configured and missing, and sees secret headers masked.
#include <charconv>
#include <cmath>

#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "commands/tts.hpp"
#include "config/endpoint_url.hpp"
#include "config/tts_settings.hpp"
#include "util/text.hpp"

namespace commands::tts {

namespace {

using app::OrderedJson;
using config::types::TtsProviderConfig;
using config::types::TtsSettings;

OrderedJson finite_or_null(float v) {
    return std::isfinite(v) ? OrderedJson(static_cast<double>(v)) : OrderedJson(nullptr);
}

std::string shortest(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::optional<std::string> check_range(std::string_view label, const std::optional<float>& v, float lo,
                                       float hi) {
    if (!v || !(*v > hi || *v < lo)) return std::nullopt;
    return std::string(label) + " 必须在 [" + shortest(lo) + ", " + shortest(hi) + "] 范围内";
}

struct UpdateTtsProviderRequest {
    std::string provider_id;
    std::optional<std::string> name, endpoint, default_voice, default_format;
    std::optional<bool> enabled;
    std::optional<std::uint32_t> sample_rate;
    std::optional<float> speed, pitch, volume;
    std::optional<StringMap> custom_headers, credentials;
};

std::optional<StringMap> opt_map(app::JsonFields& f, std::string_view key) {
    if (f.opt_value(key) == nullptr) return std::nullopt;
    return f.text_map(key);
}

util::Result<UpdateTtsProviderRequest> read_update(const app::Json& v) {
    app::JsonFields f(v, "UpdateTtsProviderRequest");
    UpdateTtsProviderRequest r;
    r.provider_id = f.text("provider_id");
    r.name = f.opt_text("name");
    r.enabled = f.opt_boolean("enabled");
    r.endpoint = f.opt_text("endpoint");
    r.default_voice = f.opt_text("default_voice");
    r.default_format = f.opt_text("default_format");
    if (auto n = f.opt_unsigned("sample_rate", UINT32_MAX)) r.sample_rate = static_cast<std::uint32_t>(*n);
    if (auto n = f.opt_number("speed")) r.speed = static_cast<float>(*n);
    if (auto n = f.opt_number("pitch")) r.pitch = static_cast<float>(*n);
    if (auto n = f.opt_number("volume")) r.volume = static_cast<float>(*n);
    r.custom_headers = opt_map(f, "custom_headers");
    r.credentials = opt_map(f, "credentials");
    if (!f.ok()) return f.error();
    return r;
}

struct ProviderIdRequest {
    std::string provider_id;
};

util::Result<ProviderIdRequest> read_provider_id(const app::Json& v) {
    app::JsonFields f(v, "ProviderIdRequest");
    ProviderIdRequest r{f.text("provider_id")};
    if (!f.ok()) return f.error();
    return r;
}

app::ApiResponse get_tts_settings(const app::Args&) {
    auto settings = config::settings::load_tts_settings();
    if (!settings) return app::ApiResponse::error_text("读取 TTS 配置失败: " + settings.error());
    auto response = build_tts_settings_response(*settings);
    if (!response) return app::ApiResponse::error_text(response.error());
    return app::ApiResponse::success(std::move(*response));
}

app::ApiResponse init_tts_providers_cmd(const app::Args&) {
    TtsSettings defaults = config::settings::default_tts_settings();
    if (auto s = config::settings::save_tts_settings(defaults); !s)
        return app::ApiResponse::error_text("初始化 TTS 配置失败: " + s.error());
    auto response = build_tts_settings_response(defaults);
    if (!response) return app::ApiResponse::error_text(response.error());
    return app::ApiResponse::success(std::move(*response));
}

app::ApiResponse update_tts_provider_cmd(const app::Args& a) {
    const auto& req = a.record<UpdateTtsProviderRequest>(0);
    std::string id = util::trim_copy(req.provider_id);
    if (id.empty()) return app::ApiResponse::error_text("TTS 服务商 ID 不能为空");
    if (req.endpoint && !util::is_blank(*req.endpoint)) {
        if (auto s = config::settings::validate_tts_endpoint_url(util::trim(*req.endpoint)); !s)
            return app::ApiResponse::error_text(s.error());
    }
    std::optional<std::string> format;
    if (req.default_format) {
        format = util::ascii_lower(util::trim(*req.default_format));
        if (!format->empty() && *format != "mp3" && *format != "wav" && *format != "pcm" &&
            *format != "ogg" && *format != "opus")
            return app::ApiResponse::error_text("音频格式仅支持 mp3 / wav / pcm / ogg / opus");
    }
    if (req.sample_rate && (*req.sample_rate < 8000 || *req.sample_rate > 48000))
        return app::ApiResponse::error_text("采样率必须在 8000 - 48000 之间");
    if (auto m = check_range("语速", req.speed, 0.1f, 3.0f)) return app::ApiResponse::error_text(*m);
    if (auto m = check_range("音调", req.pitch, 0.1f, 3.0f)) return app::ApiResponse::error_text(*m);
    if (auto m = check_range("音量", req.volume, 0.0f, 3.0f)) return app::ApiResponse::error_text(*m);

    config::settings::TtsProviderUpdate change;
    if (req.name) change.name = util::trim_copy(*req.name);
    if (req.endpoint) change.endpoint = util::trim_copy(*req.endpoint);
    if (req.default_voice) change.default_voice = util::trim_copy(*req.default_voice);
    change.default_format = format;
    change.enabled = req.enabled;
    change.sample_rate = req.sample_rate;
    change.speed = req.speed;
    change.pitch = req.pitch;
    change.volume = req.volume;
    if (req.custom_headers) change.custom_headers = normalize_kv_map(*req.custom_headers);
    if (req.credentials) change.credentials = normalize_kv_map(*req.credentials);
    if (auto s = config::settings::update_tts_provider(id, change); !s)
        return app::ApiResponse::error_text("更新 TTS 服务商失败: " + s.error());
    return app::ApiResponse::success();
}

app::ApiResponse validate_tts_provider_cmd(const app::Args& a) {
    std::string id = util::trim_copy(a.record<ProviderIdRequest>(0).provider_id);
    if (id.empty()) return app::ApiResponse::error_text("TTS 服务商 ID 不能为空");
    auto settings = config::settings::load_tts_settings();
    if (!settings) return app::ApiResponse::error_text("读取 TTS 配置失败: " + settings.error());
    const TtsProviderConfig* provider = nullptr;
    for (const auto& p : settings->providers)
        if (p.id == id) {
            provider = &p;
            break;
        }
    if (provider == nullptr) return app::ApiResponse::error_text("TTS 服务商未找到: " + id);
    bool endpoint_valid = config::settings::validate_tts_endpoint_url(util::trim(provider->endpoint)).ok();
    auto missing = config::settings::validate_tts_provider_credentials(*provider);
    if (!missing) return app::ApiResponse::error_text("解析 TTS 凭证失败: " + missing.error());
    bool success = false;
    std::string message;
    if (!provider->enabled) {
        message = "当前服务商已停用，请先启用";
    } else if (!endpoint_valid) {
        message = "Endpoint 地址无效，请检查协议和地址格式";
    } else if (!missing->empty()) {
        std::string joined;
        for (const auto& m : *missing) joined += (joined.empty() ? "" : ", ") + m;
        message = "缺少认证字段：" + joined;
    } else {
        success = true;
        message = "配置校验通过，可用于语音播报";
    }
    OrderedJson data = OrderedJson::object();
    data["success"] = success;
    data["message"] = message;
    data["endpoint_valid"] = endpoint_valid;
    data["missing_auth_fields"] = *missing;
    return app::ApiResponse::success(std::move(data));
}

app::ApiResponse set_active_tts_provider_cmd(const app::Args& a) {
    std::string id = util::trim_copy(a.record<ProviderIdRequest>(0).provider_id);
    if (id.empty()) return app::ApiResponse::error_text("TTS 服务商 ID 不能为空");
    if (auto s = config::settings::set_active_tts_provider(id); !s)
        return app::ApiResponse::error_text("切换 TTS 服务商失败: " + s.error());
    return app::ApiResponse::success();
}

}  // namespace

StringMap normalize_kv_map(const StringMap& map) {
    StringMap out;
    for (const auto& [k, v] : map) {
        std::string key = util::trim_copy(k);
        if (key.empty()) continue;
        out[key] = util::trim_copy(v);
    }
    return out;
}

util::Result<OrderedJson> build_tts_settings_response(const TtsSettings& settings) {
    OrderedJson providers = OrderedJson::array();
    for (const auto& p : settings.providers) {
        // A record whose secrets cannot be read is listed as needing them again; the others work on.
        bool unreadable = false;
        auto creds = config::settings::decrypt_tts_credentials(p.encrypted_credentials);
        if (!creds) {
            unreadable = true;
            creds = StringMap{};
        }
        auto secret_headers = config::settings::decrypt_tts_custom_headers(p);
        std::vector<std::string> secret_names;
        if (secret_headers) {
            for (const auto& [k, v] : *secret_headers) secret_names.push_back(k);
        } else {
            unreadable = true;
        }
        OrderedJson headers = OrderedJson::object();
        std::map<std::string, std::string> shown(p.custom_headers.begin(), p.custom_headers.end());
        for (const auto& n : secret_names) shown[n] = std::string(config::settings::kTtsHeaderMask);
        for (const auto& [k, v] : shown) {
            // A credential-like header stored in the clear by an older version is masked too.
            headers[k] =
                config::settings::is_credential_header(k) ? std::string(config::settings::kTtsHeaderMask) : v;
        }
        std::vector<std::string> configured, missing;
        for (const auto& f : config::settings::tts_required_credentials(p.provider)) {
            auto it = creds->find(f);
            (it != creds->end() && !util::is_blank(it->second) ? configured : missing).push_back(f);
        }
        OrderedJson item = OrderedJson::object();
        item["id"] = p.id;
        item["provider"] = std::string(config::types::tts_kind_text(p.provider));
        item["name"] = p.name;
        item["enabled"] = p.enabled;
        item["endpoint"] = p.endpoint;
        item["default_voice"] = p.default_voice;
        item["default_format"] = p.default_format;
        item["sample_rate"] = p.sample_rate;
        item["speed"] = finite_or_null(p.speed);
        item["pitch"] = finite_or_null(p.pitch);
        item["volume"] = finite_or_null(p.volume);
        item["custom_headers"] = std::move(headers);
        item["required_auth_fields"] = config::settings::tts_required_credentials(p.provider);
        item["configured_auth_fields"] = configured;
        item["missing_auth_fields"] = missing;
        item["configured"] = missing.empty() && !unreadable;
        item["credentials_unreadable"] = unreadable;
        providers.push_back(std::move(item));
    }
    OrderedJson out = OrderedJson::object();
    out["active_provider_id"] = settings.active_provider_id;
    out["providers"] = std::move(providers);
    return out;
}

}  // namespace commands::tts

namespace commands {

void register_tts_settings_commands(app::CommandTable& table) {
    using namespace commands::tts;
    table.add_sync("get_tts_settings", {}, get_tts_settings);
    table.add_sync("init_tts_providers_cmd", {}, init_tts_providers_cmd);
    table.add_sync("update_tts_provider_cmd",
                   {app::arg::record<UpdateTtsProviderRequest>("req", read_update)}, update_tts_provider_cmd);
    table.add_sync("validate_tts_provider_cmd",
                   {app::arg::record<ProviderIdRequest>("req", read_provider_id)}, validate_tts_provider_cmd);
    table.add_sync("set_active_tts_provider_cmd",
                   {app::arg::record<ProviderIdRequest>("req", read_provider_id)},
                   set_active_tts_provider_cmd);
}

}  // namespace commands
