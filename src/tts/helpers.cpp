/*
 * Turns provider settings, credentials and endpoint strings into the pieces a speech request
 * needs: bounded parameters, signed headers or URLs, cleaned endpoints, readable vendor errors and
 * an HTTP client. Every signature runs through one HMAC wrapper, which the SHA-256 and SHA-1
 * helpers encode as raw bytes, hex or base64. The signers take the time or timestamp as an
 * argument, so the date that is signed and the date that is sent come from one reading. The
 * endpoint functions share a scheme rewrite, then each fixes up the path for its vendor. The one
 * mutable shared state is the timeout pair, kept behind a lock.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "config/tts_hosts.hpp"
#include "tts/tts.hpp"
#include "util/base64.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tts {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Two lower-case digits per byte, high half first: the byte 0xAF gives "af". The loop variable is
// unsigned because a negative char would shift to a negative table index.
std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0x0F];
    }
    return out;
}

// The digest is raw bytes and may contain zeros, so it is built from the length HMAC reports
// rather than as a C string. A null return from HMAC becomes nullopt, and the callers choose how
// to report it.
std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr)
        return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), len);
}

// gmtime_r fills the caller's own struct, so concurrent calls do not share the static buffer that
// plain gmtime uses. Fields keep the C conventions: months start at 0 and years count from 1900.
std::tm utc_tm(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// Pads to at least two digits: 5 gives "05", 12 stays "12".
std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// Writes the parts as they are stored, without encoding anything, so a query set by a caller must
// already be encoded. A password without a user name still gives ":password@".
std::string serialize(const util::url::Url& u) {
    std::string out = u.scheme + "://";
    if (!u.username.empty() || !u.password.empty()) {
        out += u.username;
        if (!u.password.empty()) out += ":" + u.password;
        out += "@";
    }
    if (u.host) out += *u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
    out += u.path;
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

// A function-local static is built on first use, under the language's thread-safe initialisation,
// and starts with the defaults declared in XfyunLimits.
util::Guarded<XfyunLimits>& limits_value() {
    static util::Guarded<XfyunLimits> l;
    return l;
}

}  // namespace

// A missing key and a blank value give the same error, so a successful result is never empty. The
// value comes back trimmed, which is also the form redact_secrets searches for.
util::Result<std::string> credential(const CredentialMap& creds, std::string_view key) {
    auto it = creds.find(std::string(key));
    if (it == creds.end()) return util::err("缺少认证字段: " + std::string(key));
    std::string v = util::trim_copy(it->second);
    if (v.empty()) return util::err("缺少认证字段: " + std::string(key));
    return v;
}

// Request values win over the provider's defaults, and out-of-range numbers are pulled to the
// nearest bound instead of being refused: a sample rate of 4000 becomes 8000 and a speed of 5
// becomes 3.
TtsResolvedParams resolve_params(const config::types::TtsProviderConfig& p, const TtsSynthesizeInput& in) {
    TtsResolvedParams r;
    r.text = util::trim_copy(in.text);
    // A blank voice counts as not given and falls back to the provider's default.
    if (in.voice && !util::is_blank(*in.voice)) {
        r.voice = util::trim_copy(*in.voice);
    } else {
        r.voice = p.default_voice;
    }
    std::string f = util::ascii_lower(util::trim(in.format ? *in.format : p.default_format));
    // The provider's default format is read only when the request has none. A format that is
    // present but blank or unknown ends up as mp3, while " WAV " is accepted as wav.
    r.format = (f == "mp3" || f == "wav" || f == "pcm" || f == "ogg" || f == "opus") ? f : "mp3";
    r.sample_rate = std::clamp<std::uint32_t>(in.sample_rate.value_or(p.sample_rate), 8000, 48000);
    auto clampf = [](float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); };
    r.speed = clampf(in.speed.value_or(p.speed), 0.1f, 3.0f);
    r.pitch = clampf(in.pitch.value_or(p.pitch), 0.1f, 3.0f);
    r.volume = clampf(in.volume.value_or(p.volume), 0.0f, 3.0f);
    return r;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
    return to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}

// Returns the 32 raw bytes, not text, because tc3_sign feeds them back in as the next key and
// xfyun_auth_url base64-encodes them.
util::Result<std::string> hmac_sha256_bytes(std::string_view key, std::string_view data) {
    auto r = hmac(EVP_sha256(), key, data);
    if (!r) return util::err("HMAC-SHA256 初始化失败");
    return std::move(*r);
}

util::Result<std::string> hmac_sha256_hex(std::string_view key, std::string_view data) {
    auto r = VX_TRY(hmac_sha256_bytes(key, data));
    return to_hex(r);
}

// The base64 covers the 20 raw digest bytes, not their hex form, which makes 28 characters.
std::string hmac_sha1_base64(std::string_view key, std::string_view data) {
    return util::base64_encode(hmac(EVP_sha1(), key, data).value_or(""));
}

// Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The name tables are indexed straight from the tm
// fields, so their order must stay Sunday first and January first.
std::string http_date(std::int64_t unix_seconds) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = utc_tm(unix_seconds);
    return std::string(kDays[tm.tm_wday]) + ", " + two(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " +
           std::to_string(tm.tm_year + 1900) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" +
           two(tm.tm_sec) + " GMT";
}

std::string date_utc(std::int64_t unix_seconds) {
    std::tm tm = utc_tm(unix_seconds);
    return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday);
}

std::string iso_utc(std::int64_t unix_seconds) {
    std::tm tm = utc_tm(unix_seconds);
    return date_utc(unix_seconds) + "T" + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec) + "Z";
}

std::string compact_utc(std::int64_t unix_seconds) {
    std::tm tm = utc_tm(unix_seconds);
    return std::to_string(tm.tm_year + 1900) + two(tm.tm_mon + 1) + two(tm.tm_mday) + "T" + two(tm.tm_hour) +
           two(tm.tm_min) + two(tm.tm_sec) + "Z";
}

// Whole seconds; the fraction is cut off.
std::int64_t now_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Signs the host, date and request line with the secret and puts the result into the query string,
// so the handshake needs no extra headers. The given second goes into both the signed text and the
// date parameter; the two must be identical for the signature to match.
util::Result<std::string> xfyun_auth_url(std::string_view api_key, std::string_view api_secret,
                                         std::string_view endpoint, std::int64_t unix_seconds) {
    auto url = util::url::parse(util::trim(endpoint));
    if (!url) return util::err("讯飞 Endpoint 无效");
    if (!url->host || url->host->empty()) return util::err("讯飞 Endpoint 缺少 host");
    std::string host = *url->host;
    std::string path = url->path.empty() ? std::string("/v2/tts") : url->path;
    std::string date = http_date(unix_seconds);
    // The three lines must stay in the order named in the headers="host date request-line" field
    // below, with no newline after the last.
    std::string origin = "host: " + host + "\ndate: " + date + "\nGET " + path + " HTTP/1.1";
    auto mac = hmac_sha256_bytes(api_secret, origin);
    if (!mac) return util::err("讯飞签名初始化失败");
    std::string signature = util::base64_encode(*mac);
    std::string authorization =
        "api_key=\"" + std::string(api_key) +
        "\", algorithm=\"hmac-sha256\", headers=\"host date request-line\", signature=\"" + signature + "\"";
    // The authorization text is base64 as a whole although it already holds a base64 signature.
    // Form encoding is needed on top because base64 can contain '+', '/' and '=', which have their
    // own meaning in a query.
    std::string pairs = util::url::form_urlencode_pairs(
        {{"authorization", util::base64_encode(authorization)}, {"date", date}, {"host", host}});
    // An existing query is kept in front: "a=1" becomes "a=1&authorization=...". An empty one is
    // replaced, so no stray '&' appears.
    url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
    return serialize(*url);
}

util::Result<std::string> xfyun_auth_url(std::string_view api_key, std::string_view api_secret,
                                         std::string_view endpoint) {
    return xfyun_auth_url(api_key, api_secret, endpoint, now_unix_seconds());
}

// Hashes a canonical form of the request, then signs that hash together with the date. The caller
// must send the same host, body bytes and returned date, with the content type application/json,
// since changing any of them changes the signature.
util::Result<HuaweiSignature> huawei_sign(std::string_view method, std::string_view canonical_uri,
                                          std::string_view canonical_query, std::string_view host,
                                          std::string_view body, std::string_view access_key,
                                          std::string_view secret_key, std::int64_t unix_seconds) {
    HuaweiSignature out;
    out.date = compact_utc(unix_seconds);
    // Header names are lower case and sorted, in the same order as the signed list. Each line ends
    // in a newline, so the one added after this block below produces the blank line that separates
    // headers from the list.
    std::string headers =
        "content-type:application/json\nhost:" + std::string(host) + "\nx-sdk-date:" + out.date + "\n";
    const std::string signed_headers = "content-type;host;x-sdk-date";
    std::string canonical = std::string(method) + "\n" + std::string(canonical_uri) + "\n" +
                            std::string(canonical_query) + "\n" + headers + "\n" + signed_headers + "\n" +
                            sha256_hex(body);
    out.canonical_request_hash = sha256_hex(canonical);
    std::string to_sign = "SDK-HMAC-SHA256\n" + out.date + "\n" + out.canonical_request_hash;
    auto sig = VX_TRY(hmac_sha256_hex(secret_key, to_sign));
    out.authorization = "SDK-HMAC-SHA256 Access=" + std::string(access_key) +
                        ", SignedHeaders=" + signed_headers + ", Signature=" + sig;
    return out;
}

util::Result<std::pair<std::string, std::string>> huawei_sign_headers(
    std::string_view method, std::string_view canonical_uri, std::string_view host, std::string_view body,
    std::string_view access_key, std::string_view secret_key) {
    // The query is signed as empty, so this suits requests without one. The clock is read once,
    // and the date is returned beside the authorization so that both headers agree.
    auto s = VX_TRY(
        huawei_sign(method, canonical_uri, "", host, body, access_key, secret_key, now_unix_seconds()));
    return std::make_pair(s.date, s.authorization);
}

// Signs a POST to "/" by hashing the canonical request and signing it with a key derived from the
// date and service. The caller must send the same host, content type, query and body, and the same
// unix_seconds as the timestamp.
util::Result<Tc3Signature> tc3_sign(std::string_view secret_id, std::string_view secret_key,
                                    std::string_view service, std::string_view host,
                                    std::string_view canonical_query, std::string_view content_type,
                                    std::string_view body, std::int64_t unix_seconds) {
    Tc3Signature out;
    std::string date = date_utc(unix_seconds);
    out.body_hash = sha256_hex(body);
    std::string canonical = "POST\n/\n" + std::string(canonical_query) +
                            "\ncontent-type:" + std::string(content_type) + "\nhost:" + std::string(host) +
                            "\n\ncontent-type;host\n" + out.body_hash;
    out.canonical_request_hash = sha256_hex(canonical);
    // The day is the UTC day of the very timestamp that is signed: second 86399 gives 1970-01-01
    // and 86400 gives 1970-01-02. A local date would disagree around midnight.
    std::string scope = date + "/" + std::string(service) + "/tc3_request";
    std::string to_sign =
        "TC3-HMAC-SHA256\n" + std::to_string(unix_seconds) + "\n" + scope + "\n" + out.canonical_request_hash;
    // Each step's raw output is the key of the next: secret, day, service, then the fixed ending.
    // These inputs repeat the parts of the scope, so changing one side alone breaks the signature.
    auto k_date = VX_TRY(hmac_sha256_bytes("TC3" + std::string(secret_key), date));
    auto k_service = VX_TRY(hmac_sha256_bytes(k_date, service));
    auto k_signing = VX_TRY(hmac_sha256_bytes(k_service, "tc3_request"));
    out.signature = VX_TRY(hmac_sha256_hex(k_signing, to_sign));
    out.authorization = "TC3-HMAC-SHA256 Credential=" + std::string(secret_id) + "/" + scope +
                        ", SignedHeaders=content-type;host, Signature=" + out.signature;
    return out;
}

// Builds the sorted query, signs it, then appends the signature to a copy, so the signature never
// covers itself. A fixed nonce and timestamp give a repeatable result.
PopSignature aliyun_pop_sign(std::string_view access_key_id, std::string_view access_key_secret,
                             std::string_view nonce, std::string_view timestamp) {
    PopSignature out;
    out.pairs = {{"AccessKeyId", std::string(access_key_id)},
                 {"Action", "CreateToken"},
                 {"Format", "JSON"},
                 {"RegionId", "cn-shanghai"},
                 {"SignatureMethod", "HMAC-SHA1"},
                 {"SignatureNonce", std::string(nonce)},
                 {"SignatureVersion", "1.0"},
                 {"Timestamp", std::string(timestamp)},
                 {"Version", "2019-02-28"}};
    // Sorting by name is part of the signed form; it keeps the order right when a pair is added or
    // moved in the list above.
    std::stable_sort(out.pairs.begin(), out.pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : out.pairs) {
        if (!out.canonical_query.empty()) out.canonical_query += '&';
        out.canonical_query += util::url::percent_encode(k) + "=" + util::url::percent_encode(v);
    }
    // The query is encoded a second time here, so a '%' from the first pass becomes "%25": a value
    // "a b" is "a%20b" in the query and "a%2520b" in the signed text.
    std::string to_sign = "GET&%2F&" + util::url::percent_encode(out.canonical_query);
    // The key is the secret followed by '&', not the secret alone.
    out.signature = hmac_sha1_base64(std::string(access_key_secret) + "&", to_sign);
    auto all = out.pairs;
    all.emplace_back("Signature", out.signature);
    out.query = util::url::form_urlencode_pairs(all);
    return out;
}

// Tries the top-level message and msg, then error.message, error.code and last error_msg; the
// first string found wins. Blank top-level strings are passed over, so
// {"message":"","error":{"code":"E1"}} gives "E1". Numeric codes are ignored, as is anything that
// is not an object.
std::optional<std::string> parse_json_error(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    for (const char* key : {"message", "msg"}) {
        auto it = v.find(key);
        if (it != v.end() && it->is_string() && !util::is_blank(it->get_ref<const std::string&>()))
            return it->get<std::string>();
    }
    if (auto e = v.find("error"); e != v.end()) {
        if (e->is_object()) {
            if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
            if (auto c = e->find("code"); c != e->end() && c->is_string()) return c->get<std::string>();
        }
    }
    if (auto it = v.find("error_msg");
        it != v.end() && it->is_string() && !util::is_blank(it->get_ref<const std::string&>()))
        return it->get<std::string>();
    return std::nullopt;
}

std::string reply_detail(const nlohmann::json& value) {
    if (auto t = parse_json_error(value)) return *t;
    // The replace handler matters: by default dump throws on invalid UTF-8, which a vendor reply
    // may contain.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json json_or_raw(std::string_view body) {
    // With exceptions off, a parse failure gives a discarded value. Any valid JSON passes, so a
    // body of 404 comes back as a number, not an object.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded()) return j;
    return nlohmann::json{{"raw", util::utf8_lossy(body)}};
}

util::Result<network::HttpClient> build_http_client(int timeout_seconds) {
    network::HttpClientBuilder builder;
    // Widened before the multiplication so that a large number of seconds cannot overflow int.
    // Connecting may use up the whole budget, since both timeouts are equal.
    builder.total_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_seconds) * 1000);
    builder.connect_timeout = *builder.total_timeout;
    builder.max_body_bytes = network::kAudioBodyLimit;  // a JSON-only request narrows it again
    auto with_proxy = VX_TRY_PREFIXED(
        "代理配置无效: ", network::apply_proxy_to_builder(std::move(builder), network::ProxyScope::Tts));
    return with_proxy;
}

util::Result<std::string> decode_base64_audio(std::string_view text) {
    auto r = util::base64_decode(text);
    if (!r) return util::err("音频 Base64 解码失败");
    return std::move(*r);
}

// Opus shares the Ogg type, and any name not listed, mp3 included, is reported as MPEG audio.
std::string audio_mime_from_format(std::string_view f) {
    if (f == "opus" || f == "ogg") return "audio/ogg";
    if (f == "wav") return "audio/wav";
    if (f == "pcm") return "audio/L16";
    return "audio/mpeg";
}

// Keeps scheme, host and port; user info, path, query and fragment are dropped. No host means no
// origin.
std::optional<std::string> url_origin(const util::url::Url& u) {
    if (!u.host || u.host->empty()) return std::nullopt;
    std::string out = u.scheme + "://" + *u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
    return out;
}

std::string normalize_http_endpoint(std::string_view endpoint, std::string_view default_url) {
    std::string_view t = util::trim(endpoint);
    if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
    if (t.starts_with("ws://")) return "http://" + std::string(t.substr(5));
    if (t.starts_with("wss://")) return "https://" + std::string(t.substr(6));
    return std::string(default_url);
}

// The regional default is first cut to its origin, so both outcomes have the same shape and a path
// can be appended to either.
std::string normalize_huawei_base_endpoint(std::string_view endpoint, std::string_view region) {
    std::string fallback = config::tts_hosts::huawei_sis_base(region);
    if (auto u = util::url::parse(fallback)) {
        if (auto o = url_origin(*u)) fallback = *o;
    }
    auto u = util::url::parse(normalize_http_endpoint(endpoint, fallback));
    if (!u) return fallback;
    return url_origin(*u).value_or(fallback);
}

std::string normalize_tencent_http_endpoint(std::string_view endpoint) {
    const std::string fallback = config::tts_hosts::tencent_tts_base();
    auto u = util::url::parse(normalize_http_endpoint(endpoint, fallback));
    if (!u || !u->host) return fallback;
    // The address of this host is replaced by the default, as is any path that mentions stream_ws.
    // For other hosts the path is dropped and "/" is returned, matching the path that tc3_sign
    // signs.
    if (util::ascii_lower(*u->host) == "tts.cloud.tencent.com") return fallback;
    std::string_view path = u->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.find("stream_ws") != std::string_view::npos) return fallback;
    auto o = url_origin(*u);
    if (!o) return fallback;
    return *o + "/";
}

// Maps WebSocket or partial paths to the HTTP one: "/x/ws/v1/" becomes "/x/stream/v1/tts" and
// "/stream/v1" gains "/tts". Other paths are kept apart from trailing slashes; query and fragment
// go, port and user info stay.
std::string normalize_aliyun_http_tts_endpoint(std::string_view endpoint) {
    const std::string fallback = config::tts_hosts::aliyun_tts_base() + "/stream/v1/tts";
    auto u = util::url::parse(normalize_http_endpoint(endpoint, fallback));
    if (!u) return fallback;
    std::string path = u->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) {
        path = "/stream/v1/tts";
    } else if (path.ends_with("/ws/v1")) {
        while (path.ends_with("/ws/v1")) path.resize(path.size() - 6);
        path += "/stream/v1/tts";
    } else if (path.ends_with("/stream/v1")) {
        path += "/tts";
    }
    u->path = path;
    u->query.reset();
    u->fragment.reset();
    return serialize(*u);
}

// "/api/v1/tts/ws_binary" loses its last segment and becomes "/api/v1/tts"; a path with nothing
// left gets that same default.
std::string normalize_volcengine_http_endpoint(std::string_view endpoint) {
    const std::string fallback = config::tts_hosts::volcengine_tts_base() + "/api/v1/tts";
    auto u = util::url::parse(normalize_http_endpoint(endpoint, fallback));
    if (!u) return fallback;
    std::string path = u->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (path.ends_with("/ws_binary")) path.resize(path.size() - 10);
    if (path.empty() || path == "/") path = "/api/v1/tts";
    u->path = path;
    u->query.reset();
    u->fragment.reset();
    return serialize(*u);
}

// 2.5 gives 3 and -2.5 gives -3.
std::int64_t round_half_away(float x) {
    return static_cast<std::int64_t>(std::round(x));
}

// Both durations are replaced under one lock, so a reader cannot get one old and one new.
void set_xfyun_limits(XfyunLimits limits) {
    *limits_value().lock() = limits;
}

XfyunLimits xfyun_limits() {
    return *limits_value().lock();
}

std::string redact_secrets(std::string text, const CredentialMap& creds) {
    for (const auto& [k, v] : creds) {
        std::string value = util::trim_copy(v);
        // Very short values are left alone, since replacing them would blank out ordinary words in
        // the message.
        if (value.size() < 4) continue;
        for (const std::string& form :
             {value, util::url::form_urlencode(value), util::url::percent_encode(value)}) {
            // The search resumes after the three inserted asterisks, so the replacement text is
            // not scanned again and the loop ends.
            for (std::size_t p = text.find(form); p != std::string::npos; p = text.find(form, p + 3))
                text.replace(p, form.size(), "***");
        }
    }
    return text;
}

}  // namespace tts
