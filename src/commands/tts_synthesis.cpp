// synthesize_tts and synthesize_tts_stream: read the request, run the synthesis (the streamed one
// sends its progress and audio pieces to the page's channel as they arrive) and answer with the
// outcome.
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "tts/synthesis.hpp"
#include "util/base64.hpp"

namespace commands::tts {

namespace {

using app::OrderedJson;

// The request as the page sends it; the numbers come as JSON numbers and are narrowed to the
// engine's float.
struct SynthesizeTtsRequest {
    // The numbers and names travel as optionals so that a key left out stays distinguishable from
    // one sent as zero or as empty text.
    std::string text;
    std::optional<std::string> provider_id, voice, format;
    std::optional<std::uint32_t> sample_rate;
    std::optional<double> speed, pitch, volume;
    // These three have defaults for an absent key only; null is refused like any other wrong type.
    std::uint8_t retry_count = 1;
    bool enable_fallback = true;
    std::vector<std::string> fallback_provider_ids;
};

// Ties each JSON key to its member. A member added to the struct but not listed here is never read
// from the page, and it also needs a line in synthesis_request to reach the engine.
constexpr auto record_fields(app::RecordTag<SynthesizeTtsRequest>) {
    using R = SynthesizeTtsRequest;
    return app::table<R>(
        "SynthesizeTtsRequest", app::field<&R::text>("text"), app::field<&R::provider_id>("provider_id"),
        app::field<&R::voice>("voice"), app::field<&R::format>("format"),
        app::field<&R::sample_rate>("sample_rate"), app::field<&R::speed>("speed"),
        app::field<&R::pitch>("pitch"), app::field<&R::volume>("volume"),
        app::field<&R::retry_count>("retry_count").keep_default().refuse_null("u8"),
        app::field<&R::enable_fallback>("enable_fallback").keep_default().refuse_null("a boolean"),
        app::field<&R::fallback_provider_ids>("fallback_provider_ids").keep_default().refuse_null("a sequence"));
}

// An absent number stays absent instead of becoming 0, so a request without a speed is not passed
// on as speed 0. A present one is rounded to the nearest float: 1.1 arrives as about 1.10000002.
std::optional<float> as_float(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

::tts::SynthesisRequest synthesis_request(const SynthesizeTtsRequest& req) {
    ::tts::SynthesisRequest r;
    // What describes the sound goes into the nested speech part; the choice of provider, the
    // retries and the fallback list sit on the request itself.
    r.speech.text = req.text;
    r.provider_id = req.provider_id;
    r.speech.voice = req.voice;
    r.speech.format = req.format;
    r.speech.sample_rate = req.sample_rate;
    r.speech.speed = as_float(req.speed);
    r.speech.pitch = as_float(req.pitch);
    r.speech.volume = as_float(req.volume);
    r.retry_count = req.retry_count;
    r.enable_fallback = req.enable_fallback;
    r.fallback_provider_ids = req.fallback_provider_ids;
    return r;
}

// One tried provider in the answer. run_synthesis fills it by position, so the member order has to
// match that braced list; swapping the two leading strings would still compile and mislabel them.
struct SynthesisAttemptAnswer {
    std::string provider_id;
    std::string provider_name;
    std::uint8_t attempt = 1;
    bool success = false;
    std::optional<std::string> error_detail;
};

constexpr auto record_fields(app::RecordTag<SynthesisAttemptAnswer>) {
    using R = SynthesisAttemptAnswer;
    return app::table<R>("SynthesisAttemptAnswer", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::provider_name>("provider_name"), app::field<&R::attempt>("attempt"),
                         app::field<&R::success>("success"), app::field<&R::error_detail>("error_detail"));
}

// The answer of both commands. A synthesis that ran but did not succeed still comes back as this
// record, with success false and its attempts; an error result is used only when the engine call
// itself returns one.
struct SynthesisAnswer {
    bool success = false;
    std::string message;
    std::optional<std::string> provider_id, provider_name;
    bool used_fallback = false;
    // The bytes are carried as base64 text because JSON has no binary type.
    std::optional<std::string> audio_base64, audio_mime, audio_format;
    std::vector<SynthesisAttemptAnswer> attempts;
};

constexpr auto record_fields(app::RecordTag<SynthesisAnswer>) {
    using R = SynthesisAnswer;
    return app::table<R>("SynthesisAnswer", app::field<&R::success>("success"), app::field<&R::message>("message"),
                         app::field<&R::provider_id>("provider_id"),
                         app::field<&R::provider_name>("provider_name"),
                         app::field<&R::used_fallback>("used_fallback"),
                         app::field<&R::audio_base64>("audio_base64"), app::field<&R::audio_mime>("audio_mime"),
                         app::field<&R::audio_format>("audio_format"), app::field<&R::attempts>("attempts"));
}

// Writes an absent value as JSON null instead of leaving the key out, so every stream event has
// the same eleven keys whatever its kind.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Turns one engine event into the JSON object the page listens for. It runs inside the callback
// handed to the engine, once for each event the engine reports.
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
    // An exception let out of the send would travel up through the callback into the running
    // synthesis.
    try {
        channel.send(j);
    } catch (...) {
        // A failed send does not stop the synthesis.
    }
}

// The shared body of both commands. A null channel means no progress is wanted; the answer is
// built the same way in either case, so the streamed command also returns the whole audio whenever
// the outcome holds it.
util::Result<SynthesisAnswer> run_synthesis(const SynthesizeTtsRequest& req, const app::Channel* channel) {
    ::tts::SynthesisEventFn on_event;
    // Without a channel the callback stays default-constructed and the engine receives it empty.
    // With one, the lambda keeps only the pointer, so the channel has to live for as long as the
    // engine may call back.
    if (channel != nullptr)
        on_event = [channel](const ::tts::SynthesisEvent& e) { send_tts_stream_event(*channel, e); };
    // An error from the engine leaves the function here, before any answer is built.
    auto outcome = VX_TRY(::tts::synthesize(synthesis_request(req), on_event));
    SynthesisAnswer out;
    out.success = outcome.success;
    out.message = outcome.message;
    out.provider_id = outcome.provider_id;
    out.provider_name = outcome.provider_name;
    out.used_fallback = outcome.used_fallback;
    // No audio leaves the field absent rather than set to an empty text.
    if (outcome.audio) out.audio_base64 = util::base64_encode(*outcome.audio);
    out.audio_mime = outcome.audio_mime;
    out.audio_format = outcome.audio_format;
    // The attempts keep the engine's order, so the page can follow which provider was tried after
    // which.
    for (const auto& a : outcome.attempts)
        out.attempts.push_back({a.provider_id, a.provider_name, a.attempt, a.success, a.error_detail});
    return out;
}

}  // namespace

}  // namespace commands::tts

namespace commands {

// Adds both commands to the table. They take the same request under the same argument name, and
// the streamed one takes a channel as well.
void register_tts_synthesis_commands(app::CommandTable& table) {
    using namespace commands::tts;
    using namespace app::arg;
    table.add_async("synthesize_tts", app::args(record<SynthesizeTtsRequest>("req")),
                    [](const SynthesizeTtsRequest& req) { return run_synthesis(req, nullptr); });
    table.add_async("synthesize_tts_stream", app::args(record<SynthesizeTtsRequest>("req"), channel("onEvent")),
                    [](const SynthesizeTtsRequest& req, const app::Channel& on_event) {
                        // The address is that of the handler's own parameter, which stays valid
                        // until run_synthesis returns.
                        return run_synthesis(req, &on_event);
                    });
}

}  // namespace commands
