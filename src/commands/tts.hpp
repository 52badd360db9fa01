#pragma once
// Speech settings commands: the shared readers of the provider settings and the reply of the
// settings tab. The synthesis itself lives in tts/synthesis.
#include <map>
#include <string>

#include "app/json.hpp"
#include "config/types.hpp"
#include "util/result.hpp"

namespace commands::tts {

using StringMap = std::map<std::string, std::string>;

// Keys and values trimmed; entries with a blank key dropped, blank values kept.
StringMap normalize_kv_map(const StringMap& map);
util::Result<app::OrderedJson> build_tts_settings_response(const config::types::TtsSettings& settings);

}  // namespace commands::tts
