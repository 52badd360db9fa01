// synthesize_tts and synthesize_tts_stream: read the request, run the synthesis (the streamed one
// sends its progress and audio pieces to the page's channel as they arrive) and answer with the
// outcome.
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "tts/synthesis.hpp"
#include "util/base64.hpp"

namespace commands::tts {

namespace {

using app::OrderedJson;
using SynthesizeTtsRequest = ::tts::SynthesisRequest;

util::Result<SynthesizeTtsRequest> read_synthesize(const app::Json& v) {
    app::JsonFields f(v, "SynthesizeTtsRequest");
    SynthesizeTtsRequest r;
    r.speech.text = f.text("text");
    r.provider_id = f.opt_text("provider_id");
    r.speech.voice = f.opt_text("voice");
    r.speech.format = f.opt_text("format");
    if (auto n = f.opt_unsigned("sample_rate", UINT32_MAX))
        r.speech.sample_rate = static_cast<std::uint32_t>(*n);
    if (auto n = f.opt_number("speed")) r.speech.speed = static_cast<float>(*n);
    if (auto n = f.opt_number("pitch")) r.speech.pitch = static_cast<float>(*n);
    if (auto n = f.opt_number("volume")) r.speech.volume = static_cast<float>(*n);
    // These three have defaults for an absent key only; null is refused like any other wrong type.
    f.refuse_null("retry_count", "u8");
    if (auto n = f.opt_unsigned("retry_count", UINT8_MAX)) r.retry_count = static_cast<std::uint8_t>(*n);
    f.refuse_null("enable_fallback", "a boolean");
    if (auto b = f.opt_boolean("enable_fallback")) r.enable_fallback = *b;
    f.refuse_null("fallback_provider_ids", "a sequence");
    if (auto l = f.opt_text_list("fallback_provider_ids")) r.fallback_provider_ids = *l;
    if (!f.ok()) return f.error();
    return r;
}

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

void send_tts_stream_event(const app::Channel& channel, const ::tts::SynthesisEvent& e) {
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
        channel.send(j);
    } catch (...) {
        // A failed send does not stop the synthesis.
    }
}

OrderedJson attempt_json(const ::tts::TtsSynthesizeAttemptItem& a) {
    OrderedJson j = OrderedJson::object();
    j["provider_id"] = a.provider_id;
    j["provider_name"] = a.provider_name;
    j["attempt"] = a.attempt;
    j["success"] = a.success;
    j["error_detail"] = or_null(a.error_detail);
    return j;
}

app::ApiResponse run_synthesis(const SynthesizeTtsRequest& req, const app::Channel* channel) {
    ::tts::SynthesisEventFn on_event;
    if (channel != nullptr)
        on_event = [channel](const ::tts::SynthesisEvent& e) { send_tts_stream_event(*channel, e); };
    auto outcome = ::tts::synthesize(req, on_event);
    if (!outcome) return app::ApiResponse::error_text(outcome.error());
    OrderedJson attempts = OrderedJson::array();
    for (const auto& a : outcome->attempts) attempts.push_back(attempt_json(a));
    OrderedJson data = OrderedJson::object();
    data["success"] = outcome->success;
    data["message"] = outcome->message;
    data["provider_id"] = or_null(outcome->provider_id);
    data["provider_name"] = or_null(outcome->provider_name);
    data["used_fallback"] = outcome->used_fallback;
    data["audio_base64"] =
        outcome->audio ? OrderedJson(util::base64_encode(*outcome->audio)) : OrderedJson(nullptr);
    data["audio_mime"] = or_null(outcome->audio_mime);
    data["audio_format"] = or_null(outcome->audio_format);
    data["attempts"] = std::move(attempts);
    return app::ApiResponse::success(std::move(data));
}

}  // namespace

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
