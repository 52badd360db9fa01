// synthesize_tts and synthesize_tts_stream: candidates in order, bounded retries per provider,
// audio pieces as "audio_chunk" events while they arrive.
#include <mutex>
#include <thread>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "commands/tts.hpp"
#include "config/tts_settings.hpp"
#include "tts/tts.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace commands::tts {

namespace {

using app::OrderedJson;
using config::types::TtsProviderConfig;
using config::types::TtsSettings;

struct SynthesizeTtsRequest {
    std::string text;
    std::optional<std::string> provider_id;
    std::optional<std::string> voice;
    std::optional<std::string> format;
    std::optional<std::uint32_t> sample_rate;
    std::optional<float> speed;
    std::optional<float> pitch;
    std::optional<float> volume;
    std::uint8_t retry_count = 1;
    bool enable_fallback = true;
    std::vector<std::string> fallback_provider_ids;
};

util::Result<SynthesizeTtsRequest> read_synthesize(const app::Json& v) {
    app::JsonFields f(v, "SynthesizeTtsRequest");
    SynthesizeTtsRequest r;
    r.text = f.text("text");
    r.provider_id = f.opt_text("provider_id");
    r.voice = f.opt_text("voice");
    r.format = f.opt_text("format");
    if (auto n = f.opt_unsigned("sample_rate", UINT32_MAX)) r.sample_rate = static_cast<std::uint32_t>(*n);
    if (auto n = f.opt_number("speed")) r.speed = static_cast<float>(*n);
    if (auto n = f.opt_number("pitch")) r.pitch = static_cast<float>(*n);
    if (auto n = f.opt_number("volume")) r.volume = static_cast<float>(*n);
    if (auto n = f.opt_unsigned("retry_count", 255)) r.retry_count = static_cast<std::uint8_t>(*n);
    if (auto b = f.opt_boolean("enable_fallback")) r.enable_fallback = *b;
    if (auto l = f.opt_text_list("fallback_provider_ids")) r.fallback_provider_ids = *l;
    if (!f.ok()) return f.error();
    return r;
}

std::mutex& sleep_mutex() {
    static std::mutex m;
    return m;
}
SleepFn& sleep_fn() {
    static SleepFn fn = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return fn;
}
void retry_wait(std::chrono::milliseconds d) {
    SleepFn fn;
    {
        std::lock_guard lock(sleep_mutex());
        fn = sleep_fn();
    }
    fn(d);
}

// One event with all eleven keys, null where the event does not fill them.
struct StreamEvent {
    explicit StreamEvent(std::string name) : event(std::move(name)) {}
    std::string event;
    std::optional<std::string> provider_id, provider_name;
    std::optional<std::uint8_t> attempt;
    std::optional<std::uint64_t> chunk_index;
    std::optional<std::string> chunk_base64, audio_mime, audio_format;
    std::optional<bool> success;
    std::optional<std::string> message, error_detail;
};

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

void emit_tts_stream_event(const app::Channel* channel, const StreamEvent& e) {
    if (channel == nullptr) return;
    OrderedJson j = OrderedJson::object();
    j["event"] = e.event;
    j["provider_id"] = or_null(e.provider_id);
    j["provider_name"] = or_null(e.provider_name);
    j["attempt"] = or_null(e.attempt);
    j["chunk_index"] = or_null(e.chunk_index);
    j["chunk_base64"] = or_null(e.chunk_base64);
    j["audio_mime"] = or_null(e.audio_mime);
    j["audio_format"] = or_null(e.audio_format);
    j["success"] = or_null(e.success);
    j["message"] = or_null(e.message);
    j["error_detail"] = or_null(e.error_detail);
    try {
        channel->send(j);
    } catch (...) {
        // A failed send does not stop the synthesis.
    }
}

OrderedJson attempt_json(const TtsSynthesizeAttemptItem& a) {
    OrderedJson j = OrderedJson::object();
    j["provider_id"] = a.provider_id;
    j["provider_name"] = a.provider_name;
    j["attempt"] = a.attempt;
    j["success"] = a.success;
    j["error_detail"] = or_null(a.error_detail);
    return j;
}

app::ApiResponse run_synthesis(const SynthesizeTtsRequest& req, const app::Channel* channel) {
    std::string text = util::trim_copy(req.text);
    if (text.empty()) return app::ApiResponse::error_text("播报文本不能为空");
    if (util::count_code_points(text) > 2000)
        return app::ApiResponse::error_text("播报文本过长，建议控制在 2000 字以内");
    auto settings = config::settings::load_tts_settings();
    if (!settings) return app::ApiResponse::error_text("读取 TTS 配置失败: " + settings.error());
    if (settings->providers.empty()) return app::ApiResponse::error_text("未找到可用 TTS 服务商配置");
    std::string requested = req.provider_id && !util::is_blank(*req.provider_id)
                                ? util::trim_copy(*req.provider_id)
                                : util::trim_copy(settings->active_provider_id);
    auto candidates = collect_tts_candidate_ids(
        *settings, requested, normalize_provider_ids(req.fallback_provider_ids), req.enable_fallback);
    if (candidates.empty())
        return app::ApiResponse::error_text("未找到候选 TTS 服务商，请先在设置中启用服务商");
    const int budget = std::min<int>(req.retry_count, 3);
    ::tts::TtsSynthesizeInput input{text,      req.voice, req.format, req.sample_rate,
                                    req.speed, req.pitch, req.volume};

    std::vector<TtsSynthesizeAttemptItem> attempts;
    auto answer = [&](OrderedJson data) { return app::ApiResponse::success(std::move(data)); };
    auto attempts_json = [&] {
        OrderedJson list = OrderedJson::array();
        for (const auto& a : attempts) list.push_back(attempt_json(a));
        return list;
    };

    for (const std::string& id : candidates) {
        const TtsProviderConfig* provider = nullptr;
        for (const auto& p : settings->providers)
            if (p.id == id) {
                provider = &p;
                break;
            }
        auto check_failed = [&](const std::string& name, const std::string& detail,
                                const std::string& reason) {
            attempts.push_back({id, name, 1, false, detail});
            StreamEvent e{"attempt_failed"};
            e.provider_id = id;
            e.provider_name = name;
            e.attempt = 1;
            e.success = false;
            e.message = reason;
            e.error_detail = detail;
            emit_tts_stream_event(channel, e);
        };
        if (provider == nullptr) {
            check_failed(id, "服务商配置不存在", "服务商配置不存在");
            continue;
        }
        const std::string& name = provider->name;
        if (!provider->enabled) {
            check_failed(name, "服务商已停用", "服务商已停用");
            continue;
        }
        auto missing = config::settings::validate_tts_provider_credentials(*provider);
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
            std::uint64_t chunk_counter = 0;
            if (channel != nullptr) {
                StreamEvent e{"attempt_started"};
                e.provider_id = id;
                e.provider_name = name;
                e.attempt = attempt;
                e.message = "正在尝试 " + name + "（第 " + std::to_string(n) + " 次）";
                emit_tts_stream_event(channel, e);
            }
            ::tts::AudioChunkFn on_chunk;
            if (channel != nullptr) {
                on_chunk = [&](std::string_view piece) {
                    if (chunk_counter < UINT64_MAX) ++chunk_counter;
                    StreamEvent e{"audio_chunk"};
                    e.provider_id = id;
                    e.provider_name = name;
                    e.attempt = attempt;
                    e.chunk_index = chunk_counter;
                    e.chunk_base64 = util::base64_encode(piece);
                    emit_tts_stream_event(channel, e);
                };
            }
            auto out = ::tts::synthesize_with_provider_stream(*provider, *creds, input, on_chunk);
            if (out) {
                attempts.push_back({id, name, attempt, true, std::nullopt});
                bool used_fallback = !requested.empty() && requested != provider->id;
                std::string message = used_fallback ? "语音合成成功（已从默认服务商回退到 " + name + "）"
                                                    : "语音合成成功（" + name + "）";
                StreamEvent e{"done"};
                e.provider_id = provider->id;
                e.provider_name = name;
                e.attempt = attempt;
                e.audio_mime = out->mime;
                e.audio_format = out->format;
                e.success = true;
                e.message = message;
                emit_tts_stream_event(channel, e);
                OrderedJson data = OrderedJson::object();
                data["success"] = true;
                data["message"] = message;
                data["provider_id"] = provider->id;
                data["provider_name"] = name;
                data["used_fallback"] = used_fallback;
                data["audio_base64"] = util::base64_encode(out->audio);
                data["audio_mime"] = out->mime;
                data["audio_format"] = out->format;
                data["attempts"] = attempts_json();
                return answer(std::move(data));
            }
            // Whatever the vendor or the transport echoed, no credential reaches the page.
            std::string detail = ::tts::redact_secrets(out.error(), *creds);
            attempts.push_back({id, name, attempt, false, detail});
            StreamEvent e{"attempt_failed"};
            e.provider_id = id;
            e.provider_name = name;
            e.attempt = attempt;
            e.success = false;
            e.message = "本次合成失败";
            e.error_detail = detail;
            emit_tts_stream_event(channel, e);
            if (n <= budget) {
                retry_wait(std::chrono::milliseconds(std::min(250 << (n - 1), 2000)));
            }
        }
    }
    std::string summary = summarize_tts_failures(attempts);
    std::string message = "语音合成失败：" + (summary.empty() ? std::string("未找到可用服务商") : summary);
    StreamEvent e{"done"};
    e.success = false;
    e.message = message;
    e.error_detail = summary;
    emit_tts_stream_event(channel, e);
    OrderedJson data = OrderedJson::object();
    data["success"] = false;
    data["message"] = message;
    data["provider_id"] = nullptr;
    data["provider_name"] = nullptr;
    data["used_fallback"] = false;
    data["audio_base64"] = nullptr;
    data["audio_mime"] = nullptr;
    data["audio_format"] = nullptr;
    data["attempts"] = attempts_json();
    return answer(std::move(data));
}

}  // namespace

SleepFn set_retry_sleep(SleepFn sleep) {
    std::lock_guard lock(sleep_mutex());
    SleepFn previous = std::move(sleep_fn());
    sleep_fn() = std::move(sleep);
    return previous;
}

std::vector<std::string> normalize_provider_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& raw : ids) {
        std::string id = util::trim_copy(raw);
        if (id.empty()) continue;
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

std::vector<std::string> collect_tts_candidate_ids(const TtsSettings& settings, const std::string& requested,
                                                   const std::vector<std::string>& fallback_ids,
                                                   bool enable_fallback) {
    std::vector<std::string> out;
    auto add = [&](const std::string& id) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    std::string r = util::trim_copy(requested);
    if (!r.empty()) add(r);
    if (!enable_fallback) return out;
    for (const auto& f : fallback_ids) {
        std::string t = util::trim_copy(f);
        if (!t.empty()) add(t);
    }
    for (const auto& p : settings.providers)
        if (p.enabled) add(p.id);
    return out;
}

std::string summarize_tts_failures(const std::vector<TtsSynthesizeAttemptItem>& attempts) {
    std::string out;
    int listed = 0;
    for (const auto& a : attempts) {
        if (a.success) continue;
        if (listed == 6) break;
        if (listed > 0) out += " | ";
        out += a.provider_id + "#" + std::to_string(a.attempt) + ": " + a.error_detail.value_or("未知错误");
        ++listed;
    }
    return out;
}

}  // namespace commands::tts

namespace commands {

void register_tts_synthesis_commands(app::CommandTable& table) {
    using namespace commands::tts;
    table.add_async(
        "synthesize_tts", {app::arg::record<SynthesizeTtsRequest>("req", read_synthesize)},
        [](const app::Args& a) { return run_synthesis(a.record<SynthesizeTtsRequest>(0), nullptr); });
    table.add_async(
        "synthesize_tts_stream",
        {app::arg::record<SynthesizeTtsRequest>("req", read_synthesize), app::arg::channel("onEvent")},
        [](const app::Args& a) { return run_synthesis(a.record<SynthesizeTtsRequest>(0), &a.channel(1)); });
}

}  // namespace commands
