#pragma once
// Speech synthesis through the cloud vendors: the request helpers and signers, the six vendor
// requests and the dispatch over them. Every call is blocking and runs on the caller's task; a
// failure is one Chinese message naming the step that failed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/types.hpp"
#include "network/http_client.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace tts {

using CredentialMap = std::map<std::string, std::string>;
// Called with each run of audio bytes while they arrive; owned by the caller.
using AudioChunkFn = std::function<void(std::string_view)>;

struct TtsSynthesizeInput {
    std::string text;
    std::optional<std::string> voice;
    std::optional<std::string> format;
    std::optional<std::uint32_t> sample_rate;
    std::optional<float> speed;
    std::optional<float> pitch;
    std::optional<float> volume;
};

struct TtsResolvedParams {
    std::string text;
    std::string voice;
    std::string format;  // mp3, wav, pcm, ogg or opus
    std::uint32_t sample_rate = 24000;
    float speed = 1.0f;
    float pitch = 1.0f;
    float volume = 1.0f;
};

struct TtsSynthesisOutput {
    std::string audio;
    std::string format;
    std::string mime;
};

// ---- helpers -------------------------------------------------------------------------------

util::Result<std::string> credential(const CredentialMap& creds, std::string_view key);
TtsResolvedParams resolve_params(const config::types::TtsProviderConfig& provider,
                                 const TtsSynthesizeInput& input);

std::string sha256_hex(std::string_view bytes);
util::Result<std::string> hmac_sha256_bytes(std::string_view key, std::string_view data);
util::Result<std::string> hmac_sha256_hex(std::string_view key, std::string_view data);
std::string hmac_sha1_base64(std::string_view key, std::string_view data);

// Dates from fixed English tables, whatever the process locale.
std::string http_date(std::int64_t unix_seconds);    // "Fri, 05 May 2023 10:43:39 GMT"
std::string compact_utc(std::int64_t unix_seconds);  // "20191115T033655Z"
std::string iso_utc(std::int64_t unix_seconds);      // "2019-04-18T08:32:31Z"
std::string date_utc(std::int64_t unix_seconds);     // "2019-02-25"
std::int64_t now_unix_seconds();

// iFlytek's signed WebSocket URL at the given clock reading.
util::Result<std::string> xfyun_auth_url(std::string_view api_key, std::string_view api_secret,
                                         std::string_view endpoint, std::int64_t unix_seconds);
util::Result<std::string> xfyun_auth_url(std::string_view api_key, std::string_view api_secret,
                                         std::string_view endpoint);

// Huawei Cloud SDK-HMAC-SHA256: the X-Sdk-Date and Authorization values.
struct HuaweiSignature {
    std::string date;
    std::string authorization;
    std::string canonical_request_hash;
};
util::Result<HuaweiSignature> huawei_sign(std::string_view method, std::string_view canonical_uri,
                                          std::string_view canonical_query, std::string_view host,
                                          std::string_view body, std::string_view access_key,
                                          std::string_view secret_key, std::int64_t unix_seconds);
util::Result<std::pair<std::string, std::string>> huawei_sign_headers(
    std::string_view method, std::string_view canonical_uri, std::string_view host, std::string_view body,
    std::string_view access_key, std::string_view secret_key);

// Tencent Cloud TC3-HMAC-SHA256 over a POST.
struct Tc3Signature {
    std::string body_hash;
    std::string canonical_request_hash;
    std::string signature;
    std::string authorization;
};
util::Result<Tc3Signature> tc3_sign(std::string_view secret_id, std::string_view secret_key,
                                    std::string_view service, std::string_view host,
                                    std::string_view canonical_query, std::string_view content_type,
                                    std::string_view body, std::int64_t unix_seconds);

// Alibaba Cloud POP signature of the CreateToken request.
struct PopSignature {
    std::vector<std::pair<std::string, std::string>> pairs;  // the nine signed pairs, sorted
    std::string canonical_query;
    std::string signature;
    std::string query;  // the ten pairs form-encoded, Signature last
};
PopSignature aliyun_pop_sign(std::string_view access_key_id, std::string_view access_key_secret,
                             std::string_view nonce, std::string_view timestamp);

std::optional<std::string> parse_json_error(const nlohmann::json& value);
// The reply detail of a failed vendor answer: the vendor's text, else the compact JSON.
std::string reply_detail(const nlohmann::json& value);
// A body as JSON, or {"raw": body} when it is none.
nlohmann::json json_or_raw(std::string_view body);

util::Result<network::HttpClient> build_http_client(int timeout_seconds);
util::Result<std::string> decode_base64_audio(std::string_view text);
std::string audio_mime_from_format(std::string_view format);
std::optional<std::string> url_origin(const util::url::Url& url);

std::string normalize_http_endpoint(std::string_view endpoint, std::string_view default_url);
std::string normalize_huawei_base_endpoint(std::string_view endpoint, std::string_view region);
std::string normalize_tencent_http_endpoint(std::string_view endpoint);
std::string normalize_aliyun_http_tts_endpoint(std::string_view endpoint);
std::string normalize_volcengine_http_endpoint(std::string_view endpoint);

// Round half away from zero on the 32-bit value.
std::int64_t round_half_away(float x);

// The bound of the iFlytek exchange (connect and handshake; the whole exchange). Tests shorten it.
struct XfyunLimits {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds total{35000};
};
void set_xfyun_limits(XfyunLimits limits);
XfyunLimits xfyun_limits();

// ---- vendors ---------------------------------------------------------------------------------

using Provider = config::types::TtsProviderConfig;

util::Result<std::string> aliyun_create_token(std::string_view access_key_id,
                                              std::string_view access_key_secret);
util::Result<TtsSynthesisOutput> synthesize_aliyun(const Provider& p, const CredentialMap& creds,
                                                   const TtsResolvedParams& params,
                                                   const AudioChunkFn& on_chunk);
util::Result<TtsSynthesisOutput> synthesize_tencent(const Provider& p, const CredentialMap& creds,
                                                    const TtsResolvedParams& params,
                                                    const AudioChunkFn& on_chunk);
util::Result<TtsSynthesisOutput> synthesize_xfyun(const Provider& p, const CredentialMap& creds,
                                                  const TtsResolvedParams& params,
                                                  const AudioChunkFn& on_chunk);
util::Result<TtsSynthesisOutput> synthesize_huawei(const Provider& p, const CredentialMap& creds,
                                                   const TtsResolvedParams& params,
                                                   const AudioChunkFn& on_chunk);
util::Result<TtsSynthesisOutput> synthesize_volcengine(const Provider& p, const CredentialMap& creds,
                                                       const TtsResolvedParams& params,
                                                       const AudioChunkFn& on_chunk);
util::Result<TtsSynthesisOutput> synthesize_baidu(const Provider& p, const CredentialMap& creds,
                                                  const TtsResolvedParams& params,
                                                  const AudioChunkFn& on_chunk);

// The longest text one request of the vendor carries; longer texts go out in several requests.
struct TextLimit {
    std::size_t max_units = 0;
    bool bytes = false;  // UTF-8 bytes, else characters
};
TextLimit vendor_text_limit(config::types::TtsProviderKind kind);
// Splits at sentence ends (else at the limit), never inside a character.
std::vector<std::string> split_text(std::string_view text, TextLimit limit);
// Joins the audio of several requests; the later WAV headers are dropped and the first one's sizes
// corrected.
std::string join_audio(const std::vector<std::string>& pieces, std::string_view format);

util::Result<TtsSynthesisOutput> synthesize_with_provider_stream(const Provider& p,
                                                                 const CredentialMap& creds,
                                                                 const TtsSynthesizeInput& input,
                                                                 const AudioChunkFn& on_chunk);
util::Result<TtsSynthesisOutput> synthesize_with_provider(const Provider& p, const CredentialMap& creds,
                                                          const TtsSynthesizeInput& input);

// The secret values of a credential map (4 characters or more) replaced by "***" in `text`, as
// written and percent-encoded both ways.
std::string redact_secrets(std::string text, const CredentialMap& creds);

}  // namespace tts
