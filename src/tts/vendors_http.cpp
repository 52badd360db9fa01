// The HTTP vendors: Alibaba Cloud, Tencent Cloud, Baidu, Huawei Cloud and Volcengine.
#include <algorithm>
#include <cstdlib>

#include "config/tts_hosts.hpp"
#include "network/http_stream.hpp"
#include "network/proxy_refusal.hpp"
#include "tts/tts.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/uuid.hpp"

namespace tts {

namespace {

using nlohmann::json;

// Both ends count: 200 and 299 pass, 300 does not. A request that completed with status 404 still
// reaches the callers as a reply, and this test is what turns it into an error.
bool ok_status(long s) {
    return s >= 200 && s <= 299;
}

// A Content-Type counts only when it is all visible ASCII and tabs.
std::string usable_content_type(const network::StreamHead& head) {
    // A missing header and one with other bytes both come back as an empty string, which then
    // fails the callers' test for an "audio/" prefix.
    const std::string* v = head.header("Content-Type");
    if (v == nullptr) return {};
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
    return *v;
}

// Decimal signed integer with an optional sign and digits only; none otherwise (overflow too).
std::optional<std::int64_t> parse_signed(std::string_view s, std::int64_t lo, std::int64_t hi) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    // A lone sign has no digits after it and is refused here; otherwise "-" would skip the loop
    // and come out as 0.
    if (i >= s.size()) return std::nullopt;
    __int128 v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        // The limit is hi + 1 and not hi, because the sign is applied only after the loop: with hi
        // = INT64_MAX, the digits of INT64_MIN add up to exactly hi + 1 and must get through.
        // Stopping at once also keeps v small enough that the next multiplication by 10 cannot
        // overflow 128 bits, however long the input is.
        if (v > (static_cast<__int128>(hi) + 1)) return std::nullopt;
    }
    if (neg) v = -v;
    // The real range check, made on the signed value: hi + 1 without a minus sign passed the loop
    // and is refused here.
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// A streamed synthesis answer: pieces go to the callback before the answer is judged.
struct StreamedReply {
    network::StreamHead head;
    std::string body;
};

// The vendor's fixed failure text; a limit of ours that ended the transfer is said after it.
std::string failure_text(std::string_view fixed, const std::string& cause) {
    // Other causes are dropped, so the streaming vendors report just their fixed text for them.
    // json_request below adds the cause every time.
    std::string text(fixed);
    if (network::is_transfer_limit_text(cause)) text += ": " + cause;
    return text;
}

// Sends the request, passes each non-empty piece to on_chunk as it arrives and keeps a copy of the
// whole body. It does not look at the status or the content type: the caller must judge the reply,
// and uses the same body either as the audio or as the error detail. An empty on_chunk is allowed.
util::Result<StreamedReply> stream_request(const network::HttpClient& client, const network::HttpRequest& req,
                                           const AudioChunkFn& on_chunk, std::string_view send_error,
                                           std::string_view read_error) {
    StreamedReply reply;
    bool head_seen = false;
    network::StreamHandlers handlers;
    // Reaching this handler is what separates the two failure texts: before the head the request
    // counts as not sent, after it as a broken read.
    handlers.on_head = [&](const network::StreamHead&) {
        head_seen = true;
        return true;
    };
    // The handlers hold references to this function's locals, so they may be used only while
    // perform_streamed runs.
    handlers.on_body = [&](std::string_view piece) {
        if (piece.empty()) return;
        if (on_chunk) on_chunk(piece);
        reply.body.append(piece);
    };
    auto head = network::perform_streamed(client, req, handlers);
    if (!head) return util::err(failure_text(head_seen ? read_error : send_error, head.error()));
    reply.head = std::move(*head);
    return reply;
}

// The status is kept beside the parsed body because vendors explain a failed request in JSON too;
// callers check the status first and take the error detail from the body.
struct WholeReply {
    long status = 0;
    json body;
};

// One request whose whole answer is JSON, judged whatever the status.
util::Result<WholeReply> json_request(const network::HttpClient& client, const network::HttpRequest& req,
                                      std::string_view send_error, std::string_view read_error,
                                      std::string_view parse_error, std::size_t limit = network::kAudioBodyLimit) {
    bool head_seen = false;
    std::string body;
    network::StreamHandlers handlers;
    handlers.on_head = [&](const network::StreamHead&) {
        head_seen = true;
        return true;
    };
    handlers.on_body = [&](std::string_view piece) { body.append(piece); };
    network::HttpClient bounded = client;
    // The limit is set on a copy, so the caller's client keeps its own and can be used for further
    // requests. Taking the smaller value means a call can tighten the client's limit but not raise
    // it.
    bounded.max_body_bytes = std::min(client.max_body_bytes, limit);
    auto head = network::perform_streamed(bounded, req, handlers);
    // The cause goes with the failure (a proxy's refusal, a time-out, a body past its limit); the
    // transport's text has the request's query values blanked out already.
    if (!head) return util::err(std::string(head_seen ? read_error : send_error) + ": " + head.error());
    // Checked before parsing, since a refusal that is not JSON would otherwise be reported as an
    // unreadable vendor answer. The text counts only when the client really has a proxy; without
    // one the same status is left for the caller to judge.
    if (auto proxy = network::proxy_refusal_text(head->status); proxy && client.proxy)
        return util::err(std::string(send_error) + ": " + *proxy);
    WholeReply out;
    out.status = head->status;
    // With exceptions turned off, the parser marks invalid input as discarded, which the next line
    // turns into an error. An empty body ends there as well.
    out.body = json::parse(body, nullptr, false);
    if (out.body.is_discarded()) return util::err(std::string(parse_error));
    return out;
}

// A vendor's reply may echo the request: the call's token and signatures never go back out.
std::string hide(std::string text, std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) {
        // Very short values are left alone: replacing one or two characters wherever they occur
        // would make the message unreadable. This also skips an empty value, which would match at
        // every position.
        if (v.size() < 4) continue;
        // An echoed request can hold the value as it is or URL-encoded, so three spellings are
        // looked for. A "/" in a signature, for example, may come back as "%2F".
        for (const std::string& form :
             {std::string(v), util::url::form_urlencode(v), util::url::percent_encode(v)}) {
            // The search goes on three characters later, just past the inserted "***", so replaced
            // text is not scanned again and the loop ends.
            for (std::size_t p = text.find(form); p != std::string::npos; p = text.find(form, p + 3))
                text.replace(p, form.size(), "***");
        }
    }
    return text;
}

// Writes JSON on one line and leaves non-ASCII text unescaped. Invalid UTF-8 is replaced, where
// the library's default would throw. The signing vendors must sign and send the same returned
// string, because a second dump of a changed body would no longer match the signature.
std::string compact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A blank value counts as missing, so an input left empty or filled with spaces gives the
// fallback. A value that is present is trimmed.
std::string optional_credential(const CredentialMap& creds, const std::string& key,
                                std::string_view fallback) {
    auto it = creds.find(key);
    if (it != creds.end() && !util::is_blank(it->second)) return util::trim_copy(it->second);
    return std::string(fallback);
}

}  // namespace

// ---- Alibaba Cloud -----------------------------------------------------------------------------

util::Result<std::string> aliyun_create_token(std::string_view access_key_id,
                                              std::string_view access_key_secret) {
    // Each call signs with a new UUID and the current time, so a signed query is not reused
    // between calls.
    PopSignature sig =
        aliyun_pop_sign(access_key_id, access_key_secret, util::uuid_v4(), iso_utc(now_unix_seconds()));
    auto client = VX_TRY(build_http_client(20));
    network::HttpRequest req;
    req.method = "GET";
    req.url = config::tts_hosts::aliyun_token_base() + "/?" + sig.query;
    // The token answer is small JSON, so it gets the JSON limit and not the default one meant for
    // audio.
    auto reply = VX_TRY(json_request(client, req, "阿里云 Token 请求失败", "读取阿里云 Token 响应失败",
                                     "解析阿里云 Token 响应失败", network::kJsonBodyLimit));
    // The signature is part of the requested URL, so an error that quotes the request would
    // contain it; it is blanked out before the text leaves.
    if (!ok_status(reply.status))
        return util::err("阿里云 Token 请求失败: " + hide(reply_detail(reply.body), {sig.signature}));
    const json& body = reply.body;
    // Each level's type is checked before it is used. A 2xx answer of another shape, such as an
    // array or a numeric Id, ends in the error below and does not throw.
    if (body.is_object()) {
        auto t = body.find("Token");
        if (t != body.end() && t->is_object()) {
            auto id = t->find("Id");
            if (id != t->end() && id->is_string()) return id->get<std::string>();
        }
    }
    return util::err("阿里云 Token 响应缺少 Token.Id");
}

util::Result<TtsSynthesisOutput> synthesize_aliyun(const Provider& p, const CredentialMap& creds,
                                                   const TtsResolvedParams& params,
                                                   const AudioChunkFn& on_chunk) {
    auto app_key = VX_TRY(credential(creds, "app_key"));
    std::string token;
    // A configured token wins, and the access key pair is then not even required. Without one, a
    // new token is fetched for this synthesis and not stored here, which costs one more request
    // each time.
    if (auto it = creds.find("token"); it != creds.end() && !util::is_blank(it->second)) {
        token = util::trim_copy(it->second);
    } else {
        auto id = VX_TRY(credential(creds, "access_key_id"));
        auto secret = VX_TRY(credential(creds, "access_key_secret"));
        token = VX_TRY(aliyun_create_token(id, secret));
    }
    std::string url = normalize_aliyun_http_tts_endpoint(p.endpoint);
    auto client = VX_TRY(build_http_client(35));

    // A volume of 1.0 becomes 50 and 2.0 becomes 100; 3.0 would give 150 and is held at 100. The
    // rates below are offsets from normal instead: 1.0 gives 0, 1.5 gives 50 and 0.5 gives -50.
    const std::int64_t volume = std::clamp<std::int64_t>(round_half_away(params.volume * 50.0f), 0, 100);
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"appkey", app_key},
        {"token", token},
        {"text", params.text},
        {"voice", params.voice},
        {"format", params.format},
        {"sample_rate", std::to_string(params.sample_rate)},
        {"speech_rate", std::to_string(round_half_away((params.speed - 1.0f) * 100.0f))},
        {"pitch_rate", std::to_string(round_half_away((params.pitch - 1.0f) * 100.0f))},
        {"volume", std::to_string(volume)}};
    std::string query;
    for (const auto& [k, v] : pairs) {
        if (!query.empty()) query += '&';
        // Only the values are encoded, since the keys are plain literals from the list above. The
        // text must be encoded, or an "&" in it would start a new parameter.
        query += k + "=" + util::url::percent_encode(v);
    }
    network::HttpRequest req;
    req.method = "GET";
    req.url = url + "?" + query;
    auto reply =
        VX_TRY(stream_request(client, req, on_chunk, "阿里云 TTS 请求失败", "读取阿里云 TTS 响应失败"));
    std::string type = usable_content_type(reply.head);
    // Both conditions are needed: a 2xx answer that carries an error document and not audio must
    // fail. The media type returned is the server's own, not one derived from the requested
    // format.
    if (ok_status(reply.head.status) && type.starts_with("audio/"))
        return TtsSynthesisOutput{std::move(reply.body), params.format, type};
    // The body may be JSON or plain text here, so it goes through json_or_raw first. The token was
    // sent in the URL and is removed from whatever the answer quotes.
    return util::err("阿里云 TTS 合成失败: " + hide(reply_detail(json_or_raw(reply.body)), {token}));
}

// ---- Tencent Cloud -----------------------------------------------------------------------------

util::Result<TtsSynthesisOutput> synthesize_tencent(const Provider& p, const CredentialMap& creds,
                                                    const TtsResolvedParams& params,
                                                    const AudioChunkFn& on_chunk) {
    auto secret_id = VX_TRY(credential(creds, "secret_id"));
    auto secret_key = VX_TRY(credential(creds, "secret_key"));
    VX_TRY(credential(creds, "app_id"));
    std::string region = optional_credential(creds, "region", "ap-beijing");

    std::string endpoint = normalize_tencent_http_endpoint(p.endpoint);
    auto url = util::url::parse(endpoint);
    if (!url) return util::err("腾讯云 Endpoint 无效");
    if (!url->host || url->host->empty()) return util::err("腾讯云 Endpoint 缺少 host");
    // The same host string goes into the signature and the Host header; if they differed, the
    // signature would not match the request.
    const std::string host = *url->host;
    // The clock is read once because the signature covers the timestamp that is also sent in
    // X-TC-Timestamp. Two readings could fall in different seconds.
    const std::int64_t now = now_unix_seconds();

    // Formats other than wav and pcm are requested as mp3.
    std::string codec = params.format == "wav" ? "wav" : (params.format == "pcm" ? "pcm" : "mp3");
    // The ratio becomes an offset around 0: speed 1.0 gives 0, 1.5 gives 1 and 4.0 reaches the
    // upper limit of 6. Volume uses a steeper scale, so 2.0 gives 4 and 3.5 reaches 10.
    float speed = std::clamp((params.speed - 1.0f) * 2.0f, -2.0f, 6.0f);
    float volume = std::clamp((params.volume - 1.0f) * 4.0f, -6.0f, 10.0f);
    json body = {{"Codec", codec},
                 {"ModelType", 1},
                 {"PrimaryLanguage", 1},
                 {"SampleRate", params.sample_rate},
                 {"SessionId", util::uuid_v4()},
                 {"Speed", static_cast<double>(speed)},
                 {"Text", params.text},
                 {"VoiceType", parse_signed(params.voice, INT64_MIN, INT64_MAX).value_or(101001)},
                 {"Volume", static_cast<double>(volume)}};
    // Serialized once, then both signed and sent. The body holds a new session UUID, so building
    // it again would give different text. The content type is shared between signer and header for
    // the same reason.
    const std::string text = compact(body);
    const std::string content_type = "application/json; charset=utf-8";
    auto sig = VX_TRY(tc3_sign(secret_id, secret_key, "tts", host, "", content_type, text, now));

    auto client = VX_TRY(build_http_client(35));
    network::HttpRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.headers = {
        {"Content-Type", content_type},      {"Host", host},          {"X-TC-Action", "TextToVoice"},
        {"X-TC-Version", "2019-08-23"},      {"X-TC-Region", region}, {"X-TC-Timestamp", std::to_string(now)},
        {"Authorization", sig.authorization}};
    req.body = text;
    auto reply = VX_TRY(json_request(client, req, "腾讯云 TTS 请求失败", "读取腾讯云 TTS 响应失败",
                                     "解析腾讯云 TTS 响应失败"));
    // Only the signature is hidden here; the secret key itself is not part of the request, just
    // the result computed with it.
    if (!ok_status(reply.status))
        return util::err("腾讯云 TTS 请求失败: " + hide(reply_detail(reply.body), {sig.signature}));
    // Points into reply.body and stays null when the answer has no "Response", so the checks below
    // fall through to the missing-audio error.
    const json* response = nullptr;
    if (reply.body.is_object()) {
        if (auto r = reply.body.find("Response"); r != reply.body.end()) response = &*r;
    }
    if (response != nullptr && response->is_object()) {
        // The vendor can report a failure inside a 2xx answer, so "Error" is looked for before
        // "Audio". Its presence alone is enough: a missing or non-string Code or Message keeps the
        // default text.
        if (auto e = response->find("Error"); e != response->end()) {
            std::string code = "Unknown", message = "未知错误";
            if (e->is_object()) {
                if (auto c = e->find("Code"); c != e->end() && c->is_string()) code = c->get<std::string>();
                if (auto m = e->find("Message"); m != e->end() && m->is_string())
                    message = m->get<std::string>();
            }
            return util::err("腾讯云 TTS 返回错误: " + code + " - " + message);
        }
        if (auto a = response->find("Audio"); a != response->end() && a->is_string()) {
            auto audio = VX_TRY(decode_base64_audio(a->get_ref<const std::string&>()));
            // The audio arrives as one base64 string inside the JSON, so the callback gets it in a
            // single piece after decoding, not while the transfer runs.
            if (!audio.empty() && on_chunk) on_chunk(audio);
            return TtsSynthesisOutput{std::move(audio), params.format, audio_mime_from_format(params.format)};
        }
    }
    return util::err("腾讯云响应缺少 Audio 字段");
}

// ---- Baidu -------------------------------------------------------------------------------------

util::Result<TtsSynthesisOutput> synthesize_baidu(const Provider& p, const CredentialMap& creds,
                                                  const TtsResolvedParams& params,
                                                  const AudioChunkFn& on_chunk) {
    auto api_key = VX_TRY(credential(creds, "api_key"));
    auto secret_key = VX_TRY(credential(creds, "secret_key"));
    std::string cuid = optional_credential(creds, "cuid", "vexalo-work");
    // One client serves both the token request and the synthesis request.
    auto client = VX_TRY(build_http_client(35));

    network::HttpRequest token_req;
    token_req.method = "POST";
    token_req.url =
        config::tts_hosts::baidu_oauth_base() + "/oauth/2.0/token?" +
        util::url::form_urlencode_pairs(
            {{"grant_type", "client_credentials"}, {"client_id", api_key}, {"client_secret", secret_key}});
    // Sending and reading share one text here, so the message does not tell which of the two
    // failed; the cause that json_request adds does.
    auto token_reply = VX_TRY(json_request(client, token_req, "百度 Token 请求失败", "百度 Token 请求失败",
                                           "解析百度 Token 响应失败", network::kJsonBodyLimit));
    if (!ok_status(token_reply.status))
        return util::err("百度 Token 请求失败: " + reply_detail(token_reply.body));
    std::string token;
    if (token_reply.body.is_object()) {
        auto t = token_reply.body.find("access_token");
        // A blank token is treated like a missing one, so the failure is reported here and not as
        // a refused synthesis.
        if (t != token_reply.body.end() && t->is_string() &&
            !util::is_blank(t->get_ref<const std::string&>()))
            token = t->get<std::string>();
    }
    if (token.empty()) return util::err("百度 Token 响应缺少 access_token");

    // The voice must be a 32-bit number. A name such as "abc" or a number out of range selects
    // voice 0 and is not an error.
    const std::int64_t per = parse_signed(params.voice, INT32_MIN, INT32_MAX).value_or(0);
    // Shared by speed, pitch and volume: 1.0 becomes 5, 2.0 becomes 10, and everything from 3.0 up
    // stays at 15.
    auto level = [](float x) {
        return std::to_string(std::clamp<std::int64_t>(round_half_away(x * 5.0f), 0, 15));
    };
    // The vendor takes numbers: 3 MP3 (also sent for ogg and opus), 4 PCM 16 kHz, 5 PCM 8 kHz, 6 WAV.
    std::string aue = "3";
    if (params.format == "wav") aue = "6";
    // PCM at 8000 Hz asks for "5"; 16000 Hz and above, 24000 Hz included, asks for "4".
    if (params.format == "pcm") aue = params.sample_rate < 16000 ? "5" : "4";

    network::HttpRequest req;
    req.method = "POST";
    req.url = normalize_http_endpoint(p.endpoint, config::tts_hosts::baidu_tts_base() + "/text2audio");
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = util::url::form_urlencode_pairs({{"tex", params.text},
                                                {"tok", token},
                                                {"cuid", cuid},
                                                {"ctp", "1"},
                                                {"lan", "zh"},
                                                {"spd", level(params.speed)},
                                                {"pit", level(params.pitch)},
                                                {"vol", level(params.volume)},
                                                {"per", std::to_string(per)},
                                                {"aue", aue}});
    auto reply = VX_TRY(stream_request(client, req, on_chunk, "百度 TTS 请求失败", "读取百度 TTS 响应失败"));
    std::string type = usable_content_type(reply.head);
    // As with Alibaba Cloud, a good status is not enough: a JSON error sent with status 200 fails
    // the "audio/" test and is reported below.
    if (ok_status(reply.head.status) && type.starts_with("audio/"))
        return TtsSynthesisOutput{std::move(reply.body), params.format, type};
    return util::err("百度 TTS 合成失败: " + hide(reply_detail(json_or_raw(reply.body)), {token}));
}

// ---- Huawei Cloud ------------------------------------------------------------------------------

util::Result<TtsSynthesisOutput> synthesize_huawei(const Provider& p, const CredentialMap& creds,
                                                   const TtsResolvedParams& params,
                                                   const AudioChunkFn& on_chunk) {
    auto ak = VX_TRY(credential(creds, "access_key"));
    auto sk = VX_TRY(credential(creds, "secret_key"));
    auto project = VX_TRY(credential(creds, "project_id"));
    // The region is required, unlike Tencent's, because the base endpoint is worked out from it
    // together with the provider's setting.
    auto region = VX_TRY(credential(creds, "region"));

    std::string base = normalize_huawei_base_endpoint(p.endpoint, region);
    auto url = util::url::parse(base);
    if (!url) return util::err("华为云 Endpoint 无效");
    if (!url->host || url->host->empty()) return util::err("华为云 Endpoint 缺少 host");
    const std::string host = *url->host;
    // The path is built once for both the signature and the URL. Trailing slashes are then taken
    // off the base so that joining the two does not give "//v1/".
    const std::string path = "/v1/" + project + "/tts";
    while (!base.empty() && base.back() == '/') base.pop_back();

    // The sample rate is sent as a string, while speed, pitch and volume are numbers. Speed 1.2
    // becomes 20, and volume 1.0 becomes 50.
    json body = {{"text", params.text},
                 {"config",
                  {{"audio_format", params.format},
                   {"sample_rate", std::to_string(params.sample_rate)},
                   {"property", params.voice},
                   {"speed", round_half_away((params.speed - 1.0f) * 100.0f)},
                   {"pitch", round_half_away((params.pitch - 1.0f) * 100.0f)},
                   {"volume", std::clamp<std::int64_t>(round_half_away(params.volume * 50.0f), 0, 100)}}}};
    const std::string text = compact(body);
    // The signed URI ends in "/", the request's does not (the vendor's rule).
    auto sig = VX_TRY(huawei_sign("POST", path + "/", "", host, text, ak, sk, now_unix_seconds()));
    auto client = VX_TRY(build_http_client(35));
    network::HttpRequest req;
    req.method = "POST";
    req.url = base + path;
    // The date comes from the signer's result, so the header shows the very time that was signed.
    req.headers = {{"Content-Type", "application/json"},
                   {"Host", host},
                   {"X-Sdk-Date", sig.date},
                   {"Authorization", sig.authorization}};
    req.body = text;
    auto reply = VX_TRY(json_request(client, req, "华为云 TTS 请求失败", "读取华为云 TTS 响应失败",
                                     "解析华为云 TTS 响应失败"));
    // The signature is taken as the part after the last "=" of the Authorization value: one ending
    // in "Signature=abcd" gives "abcd". With no "=" at all, npos + 1 wraps to 0 and the whole
    // value is hidden.
    if (!ok_status(reply.status))
        return util::err(
            "华为云 TTS 请求失败: " +
            hide(reply_detail(reply.body), {sig.authorization.substr(sig.authorization.rfind('=') + 1)}));
    const json& b = reply.body;
    // The pointer refers to a string inside reply.body, so no copy of the long base64 text is
    // made; reply must outlive it. "result.data" is preferred, and a top-level "data" is read only
    // when that is absent or not a string.
    const std::string* audio_text = nullptr;
    if (b.is_object()) {
        if (auto r = b.find("result"); r != b.end() && r->is_object()) {
            if (auto d = r->find("data"); d != r->end() && d->is_string())
                audio_text = &d->get_ref<const std::string&>();
        }
        if (audio_text == nullptr) {
            if (auto d = b.find("data"); d != b.end() && d->is_string())
                audio_text = &d->get_ref<const std::string&>();
        }
    }
    if (audio_text == nullptr) return util::err("华为云响应缺少音频字段");
    auto audio = VX_TRY(decode_base64_audio(*audio_text));
    if (!audio.empty() && on_chunk) on_chunk(audio);
    return TtsSynthesisOutput{std::move(audio), params.format, audio_mime_from_format(params.format)};
}

// ---- Volcengine --------------------------------------------------------------------------------

util::Result<TtsSynthesisOutput> synthesize_volcengine(const Provider& p, const CredentialMap& creds,
                                                       const TtsResolvedParams& params,
                                                       const AudioChunkFn& on_chunk) {
    auto app_id = VX_TRY(credential(creds, "app_id"));
    auto token = VX_TRY(credential(creds, "access_token"));
    std::string cluster = optional_credential(creds, "cluster", "volcano_tts");
    // The token is needed twice, in this body and in the Authorization header below. Each call
    // gets a new request id.
    json body = {{"app", {{"appid", app_id}, {"token", token}, {"cluster", cluster}}},
                 {"user", {{"uid", "vexalo-work"}}},
                 {"audio",
                  {{"voice_type", params.voice},
                   {"encoding", params.format},
                   {"speed_ratio", static_cast<double>(params.speed)},
                   {"volume_ratio", static_cast<double>(params.volume)},
                   {"pitch_ratio", static_cast<double>(params.pitch)},
                   {"rate", params.sample_rate}}},
                 {"request",
                  {{"reqid", util::uuid_v4()},
                   {"text", params.text},
                   {"text_type", "plain"},
                   {"operation", "query"}}}};
    auto client = VX_TRY(build_http_client(35));
    network::HttpRequest req;
    req.method = "POST";
    req.url = normalize_volcengine_http_endpoint(p.endpoint);
    // The vendor separates the scheme and the token with ";" and no space.
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer;" + token}};
    req.body = compact(body);
    auto reply = VX_TRY(json_request(client, req, "火山引擎 TTS 请求失败", "读取火山引擎 TTS 响应失败",
                                     "解析火山引擎 TTS 响应失败"));
    if (!ok_status(reply.status)) return util::err("火山引擎 TTS 请求失败: " + reply_detail(reply.body));
    const json& b = reply.body;
    if (b.is_object()) {
        // 3000 is the vendor's own "request correct" code.
        if (auto c = b.find("code"); c != b.end() && (c->is_number_integer())) {
            // The library keeps large positive integers as unsigned, and converting one above
            // INT64_MAX would change its value, so the size is tested before the conversion.
            bool fits = c->is_number_unsigned()
                            ? c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                            : true;
            std::int64_t code = fits ? c->get<std::int64_t>() : 0;
            // Code 0 passes as well as 3000. A code that is missing, not an integer or too large
            // does not decide the outcome; whether there is audio then does.
            if (fits && code != 0 && code != 3000) {
                std::string message = "未知错误";
                if (auto m = b.find("message"); m != b.end() && m->is_string())
                    message = m->get<std::string>();
                return util::err("火山引擎 TTS 返回错误: " + message);
            }
        }
    }
    // "data" may be the base64 string itself or an object with the string under "audio". Any other
    // shape leaves the pointer null and gives the error below.
    const std::string* audio_text = nullptr;
    if (b.is_object()) {
        if (auto d = b.find("data"); d != b.end()) {
            if (d->is_string()) {
                audio_text = &d->get_ref<const std::string&>();
            } else if (d->is_object()) {
                if (auto a = d->find("audio"); a != d->end() && a->is_string())
                    audio_text = &a->get_ref<const std::string&>();
            }
        }
    }
    if (audio_text == nullptr) return util::err("火山引擎响应缺少音频字段");
    auto audio = VX_TRY(decode_base64_audio(*audio_text));
    if (!audio.empty() && on_chunk) on_chunk(audio);
    return TtsSynthesisOutput{std::move(audio), params.format, audio_mime_from_format(params.format)};
}

}  // namespace tts
