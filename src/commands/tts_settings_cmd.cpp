// The speech-synthesis provider settings commands. No answer carries a credential value: the page
// learns which fields are required, configured and missing, and sees secret headers masked.
#include <charconv>
#include <cmath>

#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "commands/tts.hpp"
#include "config/endpoint_url.hpp"
#include "config/tts_settings.hpp"
#include "util/text.hpp"

namespace commands::tts {

namespace {

using config::types::TtsProviderConfig;
using config::types::TtsSettings;

// JSON has no form for infinity or NaN, so these become null in the answer.
std::optional<double> finite_or_null(float v) {
    if (!std::isfinite(v)) return std::nullopt;
    return static_cast<double>(v);
}

std::string shortest(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The result is the error text, so an empty optional means the value passed. An absent value
// passes, and both bounds are inclusive.
std::optional<std::string> check_range(std::string_view label, const std::optional<float>& v, float lo,
                                       float hi) {
    if (!v || !(*v > hi || *v < lo)) return std::nullopt;
    return std::string(label) + " 必须在 [" + shortest(lo) + ", " + shortest(hi) + "] 范围内";
}

// The numbers come as JSON numbers (doubles) and are narrowed to the stored float before any check.
struct UpdateTtsProviderRequest {
    std::string provider_id;
    // From here on an empty optional means the page did not send the field. That differs from a
    // present but empty string or map, which is passed on as a value.
    std::optional<std::string> name;
    std::optional<bool> enabled;
    std::optional<std::string> endpoint, default_voice, default_format;
    std::optional<std::uint32_t> sample_rate;
    std::optional<double> speed, pitch, volume;
    std::optional<StringMap> custom_headers, credentials;
};

constexpr auto record_fields(app::RecordTag<UpdateTtsProviderRequest>) {
    using R = UpdateTtsProviderRequest;
    return app::table<R>("UpdateTtsProviderRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::name>("name"), app::field<&R::enabled>("enabled"),
                         app::field<&R::endpoint>("endpoint"), app::field<&R::default_voice>("default_voice"),
                         app::field<&R::default_format>("default_format"),
                         app::field<&R::sample_rate>("sample_rate"), app::field<&R::speed>("speed"),
                         app::field<&R::pitch>("pitch"), app::field<&R::volume>("volume"),
                         app::field<&R::custom_headers>("custom_headers"),
                         app::field<&R::credentials>("credentials"));
}

struct ProviderIdRequest {
    std::string provider_id;
};

constexpr auto record_fields(app::RecordTag<ProviderIdRequest>) {
    using R = ProviderIdRequest;
    return app::table<R>("ProviderIdRequest", app::field<&R::provider_id>("provider_id"));
}

std::optional<float> narrow(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

// Carries the outcome of a check that could be carried out. A blank or unknown id, or settings
// that cannot be read, are returned as errors instead.
struct TtsValidationAnswer {
    bool success = false;
    std::string message;
    bool endpoint_valid = false;
    std::vector<std::string> missing_auth_fields;
};

constexpr auto record_fields(app::RecordTag<TtsValidationAnswer>) {
    using R = TtsValidationAnswer;
    return app::table<R>("TtsValidationAnswer", app::field<&R::success>("success"),
                         app::field<&R::message>("message"), app::field<&R::endpoint_valid>("endpoint_valid"),
                         app::field<&R::missing_auth_fields>("missing_auth_fields"));
}

util::Result<TtsSettingsAnswer> get_tts_settings() {
    auto settings = config::settings::load_tts_settings();
    if (!settings) return util::prefixed("读取 TTS 配置失败: ", settings.take_error());
    return build_tts_settings_response(*settings);
}

// Saves the defaults without loading the stored settings first. The answer is built from the same
// object that was saved, and only after the save succeeded.
util::Result<TtsSettingsAnswer> init_tts_providers_cmd() {
    TtsSettings defaults = config::settings::default_tts_settings();
    if (auto s = config::settings::save_tts_settings(defaults); !s)
        return util::prefixed("初始化 TTS 配置失败: ", s.take_error());
    return build_tts_settings_response(defaults);
}

// Runs in two stages: every check on the request comes first, then the change is assembled and
// handed over in one call. A refused field therefore means that none of the others are stored.
util::Status update_tts_provider_cmd(const UpdateTtsProviderRequest& req) {
    std::string id = util::trim_copy(req.provider_id);
    if (id.empty()) return util::err("TTS 服务商 ID 不能为空");
    // A blank endpoint skips the URL check and goes into the change as an empty string, so an
    // endpoint can be cleared.
    if (req.endpoint && !util::is_blank(*req.endpoint)) {
        if (auto s = config::settings::validate_tts_endpoint_url(util::trim(*req.endpoint)); !s)
            return util::err(s.error());
    }
    std::optional<std::string> format;
    if (req.default_format) {
        // Trimmed and lowered before the comparison, so " MP3 " is accepted and passed on as
        // "mp3". An empty format is allowed.
        format = util::ascii_lower(util::trim(*req.default_format));
        if (!format->empty() && *format != "mp3" && *format != "wav" && *format != "pcm" &&
            *format != "ogg" && *format != "opus")
            return util::err("音频格式仅支持 mp3 / wav / pcm / ogg / opus");
    }
    if (req.sample_rate && (*req.sample_rate < 8000 || *req.sample_rate > 48000))
        return util::err("采样率必须在 8000 - 48000 之间");
    // The same narrowed values are checked here and stored below, so what was tested is exactly
    // what is saved.
    std::optional<float> speed = narrow(req.speed), pitch = narrow(req.pitch), volume = narrow(req.volume);
    if (auto m = check_range("语速", speed, 0.1f, 3.0f)) return util::err(*m);
    if (auto m = check_range("音调", pitch, 0.1f, 3.0f)) return util::err(*m);
    if (auto m = check_range("音量", volume, 0.0f, 3.0f)) return util::err(*m);

    config::settings::TtsProviderUpdate change;
    if (req.name) change.name = util::trim_copy(*req.name);
    if (req.endpoint) change.endpoint = util::trim_copy(*req.endpoint);
    if (req.default_voice) change.default_voice = util::trim_copy(*req.default_voice);
    // Takes the lowered copy made above, not the text from the request; it is still empty when no
    // format was sent.
    change.default_format = format;
    change.enabled = req.enabled;
    change.sample_rate = req.sample_rate;
    change.speed = speed;
    change.pitch = pitch;
    change.volume = volume;
    // A map that is sent but empty stays present in the change, which keeps it apart from a map
    // that was not sent.
    if (req.custom_headers) change.custom_headers = normalize_kv_map(*req.custom_headers);
    if (req.credentials) change.credentials = normalize_kv_map(*req.credentials);
    if (auto s = config::settings::update_tts_provider(id, change); !s)
        return util::prefixed("更新 TTS 服务商失败: ", s.take_error());
    return {};
}

// Checks the stored provider, not values being edited on the page, so changes have to be saved
// before they can be validated. It looks at settings only and makes no synthesis request.
util::Result<TtsValidationAnswer> validate_tts_provider_cmd(const ProviderIdRequest& req) {
    std::string id = util::trim_copy(req.provider_id);
    if (id.empty()) return util::err("TTS 服务商 ID 不能为空");
    auto settings = config::settings::load_tts_settings();
    if (!settings) return util::prefixed("读取 TTS 配置失败: ", settings.take_error());
    // Points into settings, which must stay alive and unchanged until the answer is complete.
    const TtsProviderConfig* provider = nullptr;
    for (const auto& p : settings->providers)
        if (p.id == id) {
            provider = &p;
            break;
        }
    if (provider == nullptr) return util::err("TTS 服务商未找到: " + id);
    // Only the yes or no is kept; the validator's own error text is replaced by the fixed message
    // below.
    bool endpoint_valid = config::settings::validate_tts_endpoint_url(util::trim(provider->endpoint)).ok();
    auto missing = config::settings::validate_tts_provider_credentials(*provider);
    if (!missing) return util::prefixed("解析 TTS 凭证失败: ", missing.take_error());
    TtsValidationAnswer out;
    out.endpoint_valid = endpoint_valid;
    out.missing_auth_fields = *missing;
    // The message names one problem, in the order disabled, bad endpoint, missing fields.
    // endpoint_valid and missing_auth_fields are filled in beforehand, so the page can still show
    // the other problems of a disabled provider.
    if (!provider->enabled) {
        out.message = "当前服务商已停用，请先启用";
    } else if (!endpoint_valid) {
        out.message = "Endpoint 地址无效，请检查协议和地址格式";
    } else if (!missing->empty()) {
        std::string joined;
        // The separator goes before each name except the first, so the names "a" and "b" give "a,
        // b".
        for (const auto& m : *missing) joined += (joined.empty() ? "" : ", ") + m;
        out.message = "缺少认证字段：" + joined;
    } else {
        out.success = true;
        out.message = "配置校验通过，可用于语音播报";
    }
    return out;
}

util::Status set_active_tts_provider_cmd(const ProviderIdRequest& req) {
    std::string id = util::trim_copy(req.provider_id);
    if (id.empty()) return util::err("TTS 服务商 ID 不能为空");
    if (auto s = config::settings::set_active_tts_provider(id); !s)
        return util::prefixed("切换 TTS 服务商失败: ", s.take_error());
    return {};
}

}  // namespace

// If two keys become equal after trimming, the later one in map order wins: " A" sorts before "A",
// so the value of "A" is kept.
StringMap normalize_kv_map(const StringMap& map) {
    StringMap out;
    for (const auto& [k, v] : map) {
        std::string key = util::trim_copy(k);
        if (key.empty()) continue;
        out[key] = util::trim_copy(v);
    }
    return out;
}

// Decrypts each provider's secrets just to learn which ones exist; from the decrypted data only
// field and header names reach the answer. A decryption failure marks that one provider and does
// not fail the whole reply.
util::Result<TtsSettingsAnswer> build_tts_settings_response(const TtsSettings& settings) {
    TtsSettingsAnswer out;
    out.active_provider_id = settings.active_provider_id;
    for (const auto& p : settings.providers) {
        // A record whose secrets cannot be read is listed as needing them again; the others work on.
        bool unreadable = false;
        auto creds = config::settings::decrypt_tts_credentials(p.encrypted_credentials);
        if (!creds) {
            unreadable = true;
            // With an empty map the lookup below finds nothing, so all required fields are listed
            // as missing.
            creds = StringMap{};
        }
        auto secret_headers = config::settings::decrypt_tts_custom_headers(p);
        std::vector<std::string> secret_names;
        if (secret_headers) {
            // Only the header names are taken; the decrypted values are dropped here.
            for (const auto& [k, v] : *secret_headers) secret_names.push_back(k);
        } else {
            unreadable = true;
        }
        TtsProviderAnswer item;
        std::map<std::string, std::string> shown(p.custom_headers.begin(), p.custom_headers.end());
        // Runs after the clear headers are copied, so a name present in both ends up masked.
        for (const auto& n : secret_names) shown[n] = std::string(config::settings::kTtsHeaderMask);
        for (const auto& [k, v] : shown) {
            // A credential-like header stored in the clear by an older version is masked too.
            item.custom_headers[k] =
                config::settings::is_credential_header(k) ? std::string(config::settings::kTtsHeaderMask) : v;
        }
        // A stored credential that is blank counts as missing. The conditional picks one of the
        // two lists by reference, so each required field lands in exactly one of them, in the
        // order of the required list.
        for (const auto& f : config::settings::tts_required_credentials(p.provider)) {
            auto it = creds->find(f);
            (it != creds->end() && !util::is_blank(it->second) ? item.configured_auth_fields
                                                                : item.missing_auth_fields)
                .push_back(f);
        }
        item.id = p.id;
        item.provider = std::string(config::types::tts_kind_text(p.provider));
        item.name = p.name;
        item.enabled = p.enabled;
        item.endpoint = p.endpoint;
        item.default_voice = p.default_voice;
        item.default_format = p.default_format;
        item.sample_rate = p.sample_rate;
        item.speed = finite_or_null(p.speed);
        item.pitch = finite_or_null(p.pitch);
        item.volume = finite_or_null(p.volume);
        item.required_auth_fields = config::settings::tts_required_credentials(p.provider);
        // The second condition matters when only the headers are unreadable: no required field is
        // missing then, yet the provider must not be shown as configured.
        item.configured = item.missing_auth_fields.empty() && !unreadable;
        item.credentials_unreadable = unreadable;
        out.providers.push_back(std::move(item));
    }
    return out;
}

}  // namespace commands::tts

namespace commands {

// Handlers that take a record get it under the single key "req", read through the field tables
// above. The two commands without arguments answer with the full settings.
void register_tts_settings_commands(app::CommandTable& table) {
    using namespace commands::tts;
    using app::arg::record;
    table.add_sync("get_tts_settings", app::args(), get_tts_settings);
    table.add_sync("init_tts_providers_cmd", app::args(), init_tts_providers_cmd);
    table.add_sync("update_tts_provider_cmd", app::args(record<UpdateTtsProviderRequest>("req")),
                   update_tts_provider_cmd);
    table.add_sync("validate_tts_provider_cmd", app::args(record<ProviderIdRequest>("req")),
                   validate_tts_provider_cmd);
    table.add_sync("set_active_tts_provider_cmd", app::args(record<ProviderIdRequest>("req")),
                   set_active_tts_provider_cmd);
}

}  // namespace commands
