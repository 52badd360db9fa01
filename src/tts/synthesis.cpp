/*
 * Runs one speech request against a list of candidate providers until one returns audio. The text
 * and settings are checked first, then the candidate ids are collected and tried in order. Each
 * candidate must pass the configuration checks before its credentials are decrypted and the vendor
 * is called, with growing waits between retries. Failures add up in one attempt list, which
 * becomes the summary if no provider succeeds. The wait function is the only state shared between
 * calls and sits behind a lock.
 */
#include "tts/synthesis.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "config/tts_settings.hpp"
#include "tts/tts.hpp"
#include "util/base64.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"

namespace tts {

namespace {

using config::types::TtsProviderConfig;
using config::types::TtsSettings;

// Holds the replaceable wait; until set_retry_sleep is called it really sleeps the thread.
util::Guarded<SleepFn>& sleep_fn() {
    static util::Guarded<SleepFn> fn(std::in_place,
                                     [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    return fn;
}
void retry_wait(std::chrono::milliseconds d) {
    // The function is copied and the lock released before it runs, so a long wait does not block
    // set_retry_sleep.
    SleepFn fn = *sleep_fn().lock();
    fn(d);
}

}  // namespace

// Events are delivered on the calling thread between the steps, so a slow listener delays the
// synthesis itself.
util::Result<SynthesisOutcome> synthesize(const SynthesisRequest& req, const SynthesisEventFn& on_event) {
    auto emit = [&](const SynthesisEvent& e) {
        if (on_event) on_event(e);
    };
    std::string text = util::trim_copy(req.speech.text);
    if (text.empty()) return util::err("播报文本不能为空");
    // Counts characters, not bytes: 2000 Chinese characters take about 6000 bytes and still pass.
    if (util::count_code_points(text) > 2000) return util::err("播报文本过长，建议控制在 2000 字以内");
    auto settings = VX_TRY_PREFIXED("读取 TTS 配置失败: ", config::settings::load_tts_settings());
    if (settings.providers.empty()) return util::err("未找到可用 TTS 服务商配置");
    // Without a provider in the request, the active one counts as requested. This can still be
    // empty, in which case the candidates come from the fallback lists alone.
    std::string requested = req.provider_id && !util::is_blank(*req.provider_id)
                                ? util::trim_copy(*req.provider_id)
                                : util::trim_copy(settings.active_provider_id);
    auto candidates = collect_tts_candidate_ids(
        settings, requested, normalize_provider_ids(req.fallback_provider_ids), req.enable_fallback);
    if (candidates.empty()) return util::err("未找到候选 TTS 服务商，请先在设置中启用服务商");
    // Counts retries after the first try: 0 means one attempt, and 5 is cut to 3, which means
    // four.
    const int budget = std::min<int>(req.retry_count, 3);
    TtsSynthesizeInput input = req.speech;
    input.text = text;

    std::vector<TtsSynthesizeAttemptItem> attempts;

    for (const std::string& id : candidates) {
        // Points into settings.providers, which is not changed during the loop, so the pointer and
        // the name reference below stay valid.
        const TtsProviderConfig* provider = nullptr;
        for (const auto& p : settings.providers)
            if (p.id == id) {
                provider = &p;
                break;
            }
        // Records a configuration problem as a single failed attempt and moves on without a retry,
        // since repeating the call would meet the same settings. The event carries the short
        // reason as its message and the full text as its detail.
        auto check_failed = [&](const std::string& name, const std::string& detail,
                                const std::string& reason) {
            attempts.push_back({id, name, 1, false, detail});
            SynthesisEvent e{"attempt_failed"};
            e.provider_id = id;
            e.provider_name = name;
            e.attempt = 1;
            e.success = false;
            e.message = reason;
            e.error_detail = detail;
            emit(e);
        };
        if (provider == nullptr) {
            // No settings entry means no display name, so the id stands in for it.
            check_failed(id, "服务商配置不存在", "服务商配置不存在");
            continue;
        }
        const std::string& name = provider->name;
        if (!provider->enabled) {
            check_failed(name, "服务商已停用", "服务商已停用");
            continue;
        }
        auto missing = config::settings::validate_tts_provider_credentials(*provider);
        // Two different failures: the check itself could not be done, or it succeeded and returned
        // the names of absent fields. Only an empty list lets the provider through.
        if (!missing) {
            check_failed(name, "认证字段解析失败: " + missing.error(), "认证字段解析失败");
            continue;
        }
        if (!missing->empty()) {
            std::string joined;
            for (const auto& m : *missing) joined += (joined.empty() ? "" : ", ") + m;
            check_failed(name, "缺少认证字段: " + joined, "缺少认证字段");
            continue;
        }
        auto creds = config::settings::decrypt_tts_credentials(provider->encrypted_credentials);
        if (!creds) {
            check_failed(name, "认证字段解密失败: " + creds.error(), "认证字段解密失败");
            continue;
        }
        for (int n = 1; n <= budget + 1; ++n) {
            const auto attempt = static_cast<std::uint8_t>(n);
            // Starts again with each attempt, and the first piece is number 1. Pieces already sent
            // by a failed attempt are not withdrawn, so a listener needs the attempt number to
            // tell them from the next try.
            std::uint64_t chunk_counter = 0;
            if (on_event) {
                SynthesisEvent e{"attempt_started"};
                e.provider_id = id;
                e.provider_name = name;
                e.attempt = attempt;
                e.message = "正在尝试 " + name + "（第 " + std::to_string(n) + " 次）";
                emit(e);
            }
            // Stays empty without a listener, which spares the base64 work. The lambda refers to
            // locals of this iteration, so it must not be kept beyond the provider call.
            AudioChunkFn on_chunk;
            if (on_event) {
                on_chunk = [&](std::string_view piece) {
                    if (chunk_counter < UINT64_MAX) ++chunk_counter;
                    SynthesisEvent e{"audio_chunk"};
                    e.provider_id = id;
                    e.provider_name = name;
                    e.attempt = attempt;
                    e.chunk_index = chunk_counter;
                    e.chunk_base64 = util::base64_encode(piece);
                    emit(e);
                };
            }
            auto out = synthesize_with_provider_stream(*provider, *creds, input, on_chunk);
            if (out) {
                attempts.push_back({id, name, attempt, true, std::nullopt});
                // True when the audio came from a provider other than the requested one. With
                // nothing requested there is nothing to fall back from, so it stays false.
                bool used_fallback = !requested.empty() && requested != provider->id;
                std::string message = used_fallback ? "语音合成成功（已从默认服务商回退到 " + name + "）"
                                                    : "语音合成成功（" + name + "）";
                SynthesisEvent e{"done"};
                e.provider_id = provider->id;
                e.provider_name = name;
                e.attempt = attempt;
                e.audio_mime = out->mime;
                e.audio_format = out->format;
                e.success = true;
                e.message = message;
                emit(e);
                return SynthesisOutcome{.success = true,
                                        .message = message,
                                        .provider_id = provider->id,
                                        .provider_name = name,
                                        .used_fallback = used_fallback,
                                        .audio = std::move(out->audio),
                                        .audio_mime = out->mime,
                                        .audio_format = out->format,
                                        .attempts = std::move(attempts)};
            }
            // Whatever the vendor or the transport echoed, no credential reaches the page.
            std::string detail = redact_secrets(out.error(), *creds);
            attempts.push_back({id, name, attempt, false, detail});
            SynthesisEvent e{"attempt_failed"};
            e.provider_id = id;
            e.provider_name = name;
            e.attempt = attempt;
            e.success = false;
            e.message = "本次合成失败";
            e.error_detail = detail;
            emit(e);
            // Waits only if another try of the same provider follows: 250, 500, then 1000 ms.
            // Moving on to the next provider is immediate.
            if (n <= budget) {
                retry_wait(std::chrono::milliseconds(std::min(250 << (n - 1), 2000)));
            }
        }
    }
    // Reached when no candidate succeeded. This is returned as a normal value with success false,
    // so callers must check that flag as well as the error; the closing event carries the same
    // message.
    std::string summary = summarize_tts_failures(attempts);
    std::string message = "语音合成失败：" + (summary.empty() ? std::string("未找到可用服务商") : summary);
    SynthesisEvent e{"done"};
    e.success = false;
    e.message = message;
    e.error_detail = summary;
    emit(e);
    SynthesisOutcome failed;
    failed.message = message;
    failed.attempts = std::move(attempts);
    return failed;
}

// Returns the function it replaces so the caller can put it back afterwards. The lock is held over
// both moves, so no retry sees the slot between them.
SleepFn set_retry_sleep(SleepFn sleep) {
    auto installed = sleep_fn().lock();
    SleepFn previous = std::move(*installed);
    *installed = std::move(sleep);
    return previous;
}

// Trims, drops blanks and keeps the first of each duplicate in the given order: {" a ", "b", "a",
// ""} gives {"a", "b"}.
std::vector<std::string> normalize_provider_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& raw : ids) {
        std::string id = util::trim_copy(raw);
        if (id.empty()) continue;
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

// The order is the order of trying: requested, listed fallbacks, then enabled providers as they
// stand in the settings. With requested "b", fallback "c" and enabled a, b, c the result is b, c,
// a.
std::vector<std::string> collect_tts_candidate_ids(const TtsSettings& settings, const std::string& requested,
                                                   const std::vector<std::string>& fallback_ids,
                                                   bool enable_fallback) {
    std::vector<std::string> out;
    auto add = [&](const std::string& id) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    std::string r = util::trim_copy(requested);
    // Added without checking that it exists or is enabled, so that synthesize can report the
    // problem as a failed attempt.
    if (!r.empty()) add(r);
    // Without fallback the list has one id at most; an empty one makes synthesize refuse the
    // request.
    if (!enable_fallback) return out;
    for (const auto& f : fallback_ids) {
        std::string t = util::trim_copy(f);
        if (!t.empty()) add(t);
    }
    for (const auto& p : settings.providers)
        if (p.enabled) add(p.id);
    return out;
}

// Gives text such as "a#1: timeout | a#2: timeout", in the order of the attempts.
std::string summarize_tts_failures(const std::vector<TtsSynthesizeAttemptItem>& attempts) {
    std::string out;
    int listed = 0;
    for (const auto& a : attempts) {
        if (a.success) continue;
        // Keeps the message short: two providers with four failures each give eight entries, and
        // the last two are left out. The full list remains in the outcome's attempts.
        if (listed == 6) break;
        if (listed > 0) out += " | ";
        out += a.provider_id + "#" + std::to_string(a.attempt) + ": " + a.error_detail.value_or("未知错误");
        ++listed;
    }
    return out;
}

}  // namespace tts
