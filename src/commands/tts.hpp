#pragma once
// Speech synthesis commands (one-shot and streamed, with retries and fallback across providers) and
// the provider settings commands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "config/types.hpp"
#include "util/result.hpp"

namespace commands::tts {

using StringMap = std::map<std::string, std::string>;

struct TtsSynthesizeAttemptItem {
    std::string provider_id;
    std::string provider_name;
    std::uint8_t attempt = 1;
    bool success = false;
    std::optional<std::string> error_detail;
};

std::vector<std::string> normalize_provider_ids(const std::vector<std::string>& ids);
std::vector<std::string> collect_tts_candidate_ids(const config::types::TtsSettings& settings,
                                                   const std::string& requested,
                                                   const std::vector<std::string>& fallback_ids,
                                                   bool enable_fallback);
std::string summarize_tts_failures(const std::vector<TtsSynthesizeAttemptItem>& attempts);
// Keys and values trimmed; entries with a blank key dropped, blank values kept.
StringMap normalize_kv_map(const StringMap& map);
util::Result<app::OrderedJson> build_tts_settings_response(const config::types::TtsSettings& settings);

// The wait between retries; tests replace it to record the waits instead of sleeping.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
SleepFn set_retry_sleep(SleepFn sleep);

}  // namespace commands::tts
