#pragma once
// Speech settings commands: the shared readers of the provider settings and the reply of the
// settings tab. The synthesis itself lives in tts/synthesis.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/record.hpp"
#include "config/types.hpp"
#include "util/result.hpp"

namespace commands::tts {

using StringMap = std::map<std::string, std::string>;

// Keys and values trimmed; entries with a blank key dropped, blank values kept.
StringMap normalize_kv_map(const StringMap& map);

// One provider as the settings tab sees it: credential values never, secret headers masked, and a
// speed/pitch/volume that is not a finite number as null.
struct TtsProviderAnswer {
    std::string id, provider, name;
    bool enabled = false;
    std::string endpoint, default_voice, default_format;
    std::uint32_t sample_rate = 0;
    std::optional<double> speed, pitch, volume;
    StringMap custom_headers;
    std::vector<std::string> required_auth_fields, configured_auth_fields, missing_auth_fields;
    bool configured = false;
    bool credentials_unreadable = false;
};

constexpr auto record_fields(app::RecordTag<TtsProviderAnswer>) {
    using R = TtsProviderAnswer;
    return app::table<R>(
        "TtsProviderAnswer", app::field<&R::id>("id"), app::field<&R::provider>("provider"),
        app::field<&R::name>("name"), app::field<&R::enabled>("enabled"), app::field<&R::endpoint>("endpoint"),
        app::field<&R::default_voice>("default_voice"), app::field<&R::default_format>("default_format"),
        app::field<&R::sample_rate>("sample_rate"), app::field<&R::speed>("speed"),
        app::field<&R::pitch>("pitch"), app::field<&R::volume>("volume"),
        app::field<&R::custom_headers>("custom_headers"),
        app::field<&R::required_auth_fields>("required_auth_fields"),
        app::field<&R::configured_auth_fields>("configured_auth_fields"),
        app::field<&R::missing_auth_fields>("missing_auth_fields"), app::field<&R::configured>("configured"),
        app::field<&R::credentials_unreadable>("credentials_unreadable"));
}

struct TtsSettingsAnswer {
    std::string active_provider_id;
    std::vector<TtsProviderAnswer> providers;
};

constexpr auto record_fields(app::RecordTag<TtsSettingsAnswer>) {
    using R = TtsSettingsAnswer;
    return app::table<R>("TtsSettingsAnswer", app::field<&R::active_provider_id>("active_provider_id"),
                         app::field<&R::providers>("providers"));
}

util::Result<TtsSettingsAnswer> build_tts_settings_response(const config::types::TtsSettings& settings);

}  // namespace commands::tts
