// iFlytek synthesis over a WebSocket: one request message, then reply frames until the last.
#include <algorithm>

#include "config/tts_hosts.hpp"
#include "network/websocket.hpp"
#include "tts/tts.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace tts {

namespace {

// An integer within the signed 64-bit range; none for fractional, non-numeric or larger values.
std::optional<std::int64_t> int64_of(const nlohmann::json& v) {
    // Unsigned values must be tested first, because is_number_integer is also true for them and
    // would let one above INT64_MAX through to the conversion.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

util::Result<TtsSynthesisOutput> synthesize_xfyun(const Provider& p, const CredentialMap& creds,
                                                  const TtsResolvedParams& params,
                                                  const AudioChunkFn& on_chunk) {
    auto app_id = VX_TRY(credential(creds, "app_id"));
    auto api_key = VX_TRY(credential(creds, "api_key"));
    auto api_secret = VX_TRY(credential(creds, "api_secret"));
    std::string endpoint = util::trim_copy(p.endpoint);
    // Only an endpoint that is empty after trimming uses the default; a configured one is passed
    // to signing as it stands.
    if (endpoint.empty()) endpoint = config::tts_hosts::xfyun_tts_base() + "/v2/tts";
    auto url = VX_TRY(xfyun_auth_url(api_key, api_secret, endpoint));

    // The vendor's protocol has no time-out of its own: connecting and the whole exchange are
    // bounded here so a server that never answers cannot hold the attempt.
    const XfyunLimits limits = xfyun_limits();
    // The deadline is set before connecting, so time spent on the handshake is taken from the
    // total and not added to it.
    const auto deadline = std::chrono::steady_clock::now() + limits.total;
    network::WebSocketOptions options;
    options.url = url;
    options.handshake_timeout = limits.connect;
    auto ws = network::WebSocket::connect(options);
    if (!ws) return util::err("连接讯飞 TTS WebSocket 失败");

    // A value of 1.0 becomes 50 and 2.0 becomes 100, where the scale ends.
    auto level = [](float x) { return std::clamp<std::int64_t>(round_half_away(x * 50.0f), 0, 100); };
    // The whole text goes out in this one message, so it is marked with status 2 at once, the same
    // value that marks the last reply frame below. The text is base64-encoded, so the replacement
    // of invalid UTF-8 during the dump cannot alter it.
    nlohmann::json request = {{"common", {{"app_id", app_id}}},
                              {"business",
                               {{"aue", params.format == "pcm" ? "raw" : "lame"},
                                {"auf", "audio/L16;rate=" + std::to_string(params.sample_rate)},
                                {"vcn", params.voice},
                                {"tte", "utf8"},
                                {"speed", level(params.speed)},
                                {"pitch", level(params.pitch)},
                                {"volume", level(params.volume)}}},
                              {"data", {{"status", 2}, {"text", util::base64_encode(params.text)}}}};
    if (auto s = (*ws)->send_text(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); !s)
        return util::err("发送讯飞 TTS 请求失败");

    std::string audio;
    // Reading ends with a last frame, a frame without a usable status, or a closed connection.
    // Every receive gets the same deadline, so a steady flow of frames does not extend the
    // exchange.
    for (bool reading = true; reading;) {
        network::WebSocketEvent e = (*ws)->receive(deadline);
        using K = network::WebSocketEvent::Kind;
        switch (e.kind) {
            case K::Text: {
                auto j = nlohmann::json::parse(e.data, nullptr, false);
                if (j.is_discarded()) return util::err("解析讯飞 TTS 响应失败");
                std::optional<std::int64_t> code;
                if (j.is_object() && j.contains("code")) code = int64_of(j["code"]);
                // A frame with no code, or one that is not a 64-bit integer, is an error just like
                // a nonzero code. Getting past this point also proves that j is an object.
                if (!code || *code != 0) {
                    std::string message = "未知错误";
                    if (j.is_object() && j.contains("message") && j["message"].is_string())
                        message = j["message"].get<std::string>();
                    return util::err("讯飞 TTS 返回错误: " + message);
                }
                const nlohmann::json* data =
                    j.contains("data") && j["data"].is_object() ? &j["data"] : nullptr;
                // A frame may carry only a status, so missing or empty audio is skipped and not
                // treated as a failure.
                if (data != nullptr && data->contains("audio") && (*data)["audio"].is_string() &&
                    !(*data)["audio"].get_ref<const std::string&>().empty()) {
                    auto bytes = VX_TRY(decode_base64_audio((*data)["audio"].get_ref<const std::string&>()));
                    // Each frame is decoded by itself and the bytes are joined, not the base64
                    // texts, because each text can have its own padding.
                    if (!bytes.empty()) {
                        if (on_chunk) on_chunk(bytes);
                        audio += bytes;
                    }
                }
                std::optional<std::int64_t> status;
                if (data != nullptr && data->contains("status")) status = int64_of((*data)["status"]);
                // Status 0 or 1 keeps the loop going and 2 ends it. A missing status ends it too,
                // so the loop does not wait for frames that may not come.
                reading = status.has_value() && *status != 2;
                break;
            }
            case K::Binary:
                audio += e.data;
                break;
            // A close is not an error in itself; the check for empty audio after the loop decides.
            case K::Closed:
                reading = false;
                break;
            case K::Ping:
            case K::Pong:
                break;
            case K::Error:
            case K::Timeout:
            case K::Stopped:
                return util::err("读取讯飞 TTS 响应失败");
        }
    }
    if (audio.empty()) return util::err("讯飞 TTS 未返回音频数据");
    // The result names what was requested from the vendor: raw is pcm, and every other format was
    // sent as lame and is therefore reported as mp3, even if params.format says something else.
    std::string format = params.format == "pcm" ? "pcm" : "mp3";
    return TtsSynthesisOutput{std::move(audio), format, audio_mime_from_format(format)};
}

}  // namespace tts
