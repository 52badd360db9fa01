#pragma once
// Speech synthesis across the configured providers: the requested one first, then (with fallback)
// the listed and the enabled ones; each with up to three retries, the waits between them growing.
// Streamed audio and progress arrive as events while a vendor answers. Blocking; credentials never
// reach an event, an attempt or the outcome.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/types.hpp"
#include "tts/tts.hpp"
#include "util/result.hpp"

namespace tts {

struct SynthesisRequest {
    TtsSynthesizeInput speech;               // its text trimmed before use
    std::optional<std::string> provider_id;  // blank: the active provider
    std::uint8_t retry_count = 1;            // at most 3 are made
    bool enable_fallback = true;
    std::vector<std::string> fallback_provider_ids;
};

// One progress event: "attempt_started", "audio_chunk", "attempt_failed" or "done", with the
// fields that event fills.
struct SynthesisEvent {
    explicit SynthesisEvent(std::string name) : event(std::move(name)) {}
    std::string event;
    std::optional<std::string> provider_id, provider_name;
    std::optional<std::uint8_t> attempt;
    std::optional<std::uint64_t> chunk_index;
    std::optional<std::string> chunk_base64, audio_mime, audio_format;
    std::optional<bool> success;
    std::optional<std::string> message, error_detail;
};
// Empty: no events (and no audio pieces are encoded for them).
using SynthesisEventFn = std::function<void(const SynthesisEvent&)>;

struct TtsSynthesizeAttemptItem {
    std::string provider_id;
    std::string provider_name;
    std::uint8_t attempt = 1;
    bool success = false;
    std::optional<std::string> error_detail;
};

struct SynthesisOutcome {
    bool success = false;
    std::string message;
    // Set on success only.
    std::optional<std::string> provider_id, provider_name;
    bool used_fallback = false;
    std::optional<std::string> audio;  // the audio bytes
    std::optional<std::string> audio_mime, audio_format;
    std::vector<TtsSynthesizeAttemptItem> attempts;
};

// A refused request (blank or too long text, no settings, no provider, no candidate) is an error
// text; every provider failing is an unsuccessful outcome with the attempts.
util::Result<SynthesisOutcome> synthesize(const SynthesisRequest& request, const SynthesisEventFn& on_event);

std::vector<std::string> normalize_provider_ids(const std::vector<std::string>& ids);
std::vector<std::string> collect_tts_candidate_ids(const config::types::TtsSettings& settings,
                                                   const std::string& requested,
                                                   const std::vector<std::string>& fallback_ids,
                                                   bool enable_fallback);
std::string summarize_tts_failures(const std::vector<TtsSynthesizeAttemptItem>& attempts);

// The wait between retries; tests replace it to record the waits instead of sleeping.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
SleepFn set_retry_sleep(SleepFn sleep);

}  // namespace tts
