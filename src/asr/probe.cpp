// The connection test of a stored speech-recognition provider: its endpoint probed by a WebSocket
// handshake or an HTTP GET within 10 s. Credentials never show in the verdict; redirects are
// followed here, and a hop to another origin drops every credential header. Blocking.
#include "asr/probe.hpp"

#include <algorithm>
#include <chrono>

#include "config/endpoint_url.hpp"
#include "network/http_stream.hpp"
#include "network/websocket.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace asr {

namespace {

namespace store = config::asr;
using Clock = std::chrono::steady_clock;

// Searched front to back when the caller names no mode, so reordering it changes which endpoint a
// default test contacts.
constexpr AsrMode kModeOrder[] = {AsrMode::Realtime, AsrMode::Sentence, AsrMode::File};

// Tab (0x09) is the one control byte let through; CR, LF and NUL are refused, because a line break
// in a value would split one header into two. Bytes from 0x80 up pass, so UTF-8 text is accepted.
// The unsigned loop variable matters: as signed char those bytes would be negative and match the
// first test.
bool forbidden_byte(std::string_view v) {
    for (unsigned char c : v)
        if (c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return true;
    return false;
}

// Accepts the token characters HTTP permits in a field name, so a space or colon, as in "X Key" or
// "X:Key", makes the name invalid. Empty names are refused as well.
bool valid_header_name(std::string_view n) {
    static constexpr std::string_view kTchar = "!#$%&'*+-.^_`|~";
    if (n.empty()) return false;
    for (unsigned char c : n) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  kTchar.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Keeps one entry per name by overwriting in place. The comparison is case-sensitive, which works
// because build_probe_headers passes names already lower-cased.
void set_header(std::vector<std::pair<std::string, std::string>>& h, const std::string& name,
                const std::string& value) {
    for (auto& [k, v] : h)
        if (k == name) {
            v = value;
            return;
        }
    h.emplace_back(name, value);
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (k == name) return true;
    return false;
}

std::uint64_t elapsed_since(Clock::time_point start) {
    auto d = Clock::now() - start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string mask_values(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        if (s.size() < 4) continue;
        // The same secret can appear raw or escaped in a URL or error text, so each spelling is
        // searched for separately.
        for (const std::string& form : {s, util::url::percent_encode(s), util::url::form_urlencode(s)}) {
            // The search resumes after the inserted mask, not inside it, so the loop ends even if
            // the mask itself contained the searched text.
            for (std::size_t p = text.find(form); p != std::string::npos;
                 p = text.find(form, p + store::ASR_AUTH_MASK.size()))
                text.replace(p, form.size(), store::ASR_AUTH_MASK);
        }
    }
    return text;
}

// Scheme, host and port together form the comparison key, so a hop from https to http on the same
// host counts as a different origin. The result is only compared, not requested.
std::string origin_of(const util::url::Url& u) {
    return u.scheme + "://" + u.host.value_or("") + ":" + (u.port ? std::to_string(*u.port) : std::string());
}

// `location` against `base`: absolute, scheme-relative, absolute-path or relative-path.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
    std::string loc = util::trim_copy(location);
    // A location that parses on its own needs no base. Otherwise a base without a host gives
    // nullopt, which probe_http reports as an invalid redirect address.
    if (auto abs = util::url::parse(loc)) return loc;
    auto b = util::url::parse(base);
    if (!b || !b->host) return std::nullopt;
    std::string origin =
        b->scheme + "://" + *b->host + (b->port ? ":" + std::to_string(*b->port) : std::string());
    // This test has to precede the single-slash one, which would also match "//host/x" and wrongly
    // glue it onto the old origin.
    if (loc.starts_with("//")) return b->scheme + ":" + loc;
    if (loc.starts_with("/")) return origin + loc;
    // Relative paths replace the part after the last slash: base path "/a/b" with location "c"
    // gives "/a/c". A location of "?x=1" keeps the full path instead and gives "/a/b?x=1".
    std::string dir = b->path;
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string("/") : dir.substr(0, slash + 1);
    if (loc.starts_with("?")) return origin + b->path + loc;
    return origin + dir + loc;
}

// Other 3xx codes such as 300 and 304 are not followed; probe_http treats them as the final
// answer.
bool is_redirect(long s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// Sends a GET and follows redirects by hand, one request per loop turn, until a final status, an
// error or the deadline. Redirects are handled here because credential headers must be removed
// between hops. The proxy choice is made once and applies to the hops too.
ProbeOutcome probe_http(const std::string& url, const ProbeHeaders& probe) {
    ProbeOutcome out;
    network::HttpClientBuilder builder;
    auto client = network::apply_proxy_to_builder(builder, network::ProxyScope::Asr);
    if (!client) {
        out.detail = "代理配置无效: " + client.error();
        return out;
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kProbeLimit;
    std::string current = url;
    auto headers = probe.headers;
    int redirects = 0;
    for (;;) {
        // One deadline covers the whole chain: if the first hop takes 7 s, the second gets about 3
        // s. The check also stops a zero or negative timeout from reaching the client.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            out.detail = "HTTP 探测失败: 请求超时（10 秒）";
            out.elapsed_ms = elapsed_since(start);
            return out;
        }
        // Each hop works on a copy, so its shrinking timeouts do not alter the prepared client.
        network::HttpClient c = *client;
        c.total_timeout = remaining;
        c.connect_timeout = remaining;
        network::HttpRequest req;
        req.method = "GET";
        req.url = current;
        req.headers = headers;
        network::StreamHandlers handlers;
        // Returning false on the head declines the body, since the verdict reads only the status
        // and the Location header.
        handlers.on_head = [](const network::StreamHead&) { return false; };
        auto head = network::perform_streamed(c, req, handlers);
        if (!head) {
            out.detail = "HTTP 探测失败: " + head.error();
            out.elapsed_ms = elapsed_since(start);
            return out;
        }
        const std::string* location = head->header("Location");
        // A redirect status with a missing or blank Location cannot be followed, so it falls
        // through and is judged as the final response.
        if (is_redirect(head->status) && location != nullptr && !util::is_blank(*location)) {
            // Ten redirects are followed and the eleventh fails, which means at most eleven
            // requests.
            if (redirects == 10) {
                out.detail = "HTTP 探测失败: 重定向次数超过 10 次";
                out.elapsed_ms = elapsed_since(start);
                return out;
            }
            auto next = resolve_location(current, *location);
            auto next_url = next ? util::url::parse(*next) : std::nullopt;
            // Restricting the target to http and https keeps a server from steering the probe to
            // another scheme.
            if (!next_url || (next_url->scheme != "http" && next_url->scheme != "https")) {
                out.detail = "HTTP 探测失败: 重定向地址无效";
                out.elapsed_ms = elapsed_since(start);
                return out;
            }
            auto cur_url = util::url::parse(current);
            // Removal edits the working header list, so credentials stay off for the remaining
            // hops even if a later one returns to the first origin. An unparsable current address
            // counts as a change of origin.
            if (!cur_url || origin_of(*cur_url) != origin_of(*next_url)) {
                std::erase_if(headers, [](const auto& h) { return store::is_credential_header(h.first); });
            }
            ++redirects;
            current = *next;
            continue;
        }
        out.elapsed_ms = elapsed_since(start);
        out.status = static_cast<std::uint16_t>(head->status);
        // The test is about reachability, so a 404 passes and only 5xx fails. 400, 401 and 403
        // also pass but are flagged, letting the verdict mention that authentication was not
        // really exercised.
        out.passed = head->status < 500;
        out.auth_challenge = head->status == 400 || head->status == 401 || head->status == 403;
        out.detail = "HTTP 探测返回 " + std::to_string(head->status);
        return out;
    }
}

// Declared ahead because probe_asr_endpoint uses it before its definition in the second unnamed
// namespace.
ProbeOutcome probe_websocket(const std::string& url, const ProbeHeaders& probe);

ProviderTestVerdict verdict(bool success, std::string message, std::optional<std::string> response_text,
                            std::optional<std::string> error_detail) {
    return {success, std::move(message), std::move(response_text), std::move(error_detail)};
}

}  // namespace

// Checks run from cheap to costly and nothing touches the network until they all pass: enabled
// flag, decryption, mode, required fields, endpoint, leftover placeholders, URL check. Then the
// headers are built and one probe is sent. Every early stop but a decryption failure is an
// ordinary failed verdict, not an error result.
util::Result<ProviderTestVerdict> test_provider(const AsrProviderConfig& provider,
                                                std::optional<AsrMode> mode) {
    if (!provider.enabled)
        return verdict(false, "当前 ASR 供应商已停用", std::nullopt, "请先启用该供应商，再执行测试");
    auto auth = VX_TRY_PREFIXED("解密 ASR 认证字段失败: ", store::decrypt_asr_provider_auth(provider));
    auto secret_headers =
        VX_TRY_PREFIXED("解密 ASR 认证字段失败: ", store::decrypt_asr_provider_headers(provider));

    auto chosen = resolve_probe_mode(provider, mode);
    if (!chosen) return verdict(false, "ASR 连接测试失败", std::nullopt, chosen.error());
    const std::string mode_name(store::mode_text(*chosen));
    auto v = validate_provider_config(provider, auth, *chosen);
    // Only missing fields stop the test. Validation warnings leave v.success false too, yet a mode
    // that has an endpoint but is not listed as supported can still be probed, so success is not
    // consulted.
    if (!v.missing_fields.empty()) {
        std::string joined;
        for (const auto& k : v.missing_fields) joined += (joined.empty() ? "" : ", ") + k;
        return verdict(false, "ASR 连接测试失败", v.message, "缺少认证字段：" + joined);
    }
    auto ep = endpoint_for_mode(provider, *chosen);
    if (!ep)
        return verdict(false, "ASR 连接测试失败", "未配置 " + mode_name + " 模式的 endpoint", std::nullopt);

    // Collects the plain values to blot out later, including credentials that sit in the ordinary
    // header map rather than the encrypted one.
    std::vector<std::string> secrets;
    for (const auto& [k, value] : auth) secrets.push_back(value);
    for (const auto& [k, value] : secret_headers) secrets.push_back(value);
    for (const auto& [k, value] : provider.headers)
        if (store::is_credential_header(k)) secrets.push_back(value);
    StringMap masked_auth;
    for (const auto& [k, value] : auth) masked_auth[k] = std::string(store::ASR_AUTH_MASK);

    // The template is filled twice: the real version goes to the network, the one with masked
    // fields goes into the summary.
    std::string rendered = render_asr_endpoint_template(*ep, auth, provider.params);
    std::string shown = render_asr_endpoint_template(*ep, masked_auth, provider.params);
    auto left = collect_endpoint_placeholders(rendered);
    if (!left.empty()) {
        std::string joined;
        for (const auto& k : left) joined += (joined.empty() ? "" : ", ") + k;
        return verdict(false, "ASR 连接测试失败", std::nullopt, "endpoint 模板变量未填充：" + joined);
    }
    // The validator's message may quote the address, which by now contains real credentials, hence
    // the masking.
    if (auto ok = config::settings::validate_tts_endpoint_url(rendered); !ok)
        return verdict(false, "ASR 连接测试失败", std::nullopt, mask_values(ok.error(), secrets));

    StringMap all_headers = provider.headers;
    // A decrypted header replaces an ordinary one stored under the same key.
    for (const auto& [k, value] : secret_headers) all_headers[k] = value;
    ProbeHeaders headers = build_probe_headers(all_headers, auth);
    std::string target = util::trim_copy(rendered);
    ProbeOutcome outcome = probe_asr_endpoint(target, headers);

    std::string summary = "模式：" + mode_name + "；endpoint：" + mask_values(shown, secrets) + "；状态码：" +
                          (outcome.status ? std::to_string(*outcome.status) : std::string("-")) + "；耗时：" +
                          std::to_string(outcome.elapsed_ms) + "ms";
    if (outcome.passed) {
        std::string text = summary;
        if (headers.note) text += "；" + *headers.note;
        if (outcome.auth_challenge) text += "；该厂商通常需要请求签名或动态鉴权参数，当前测试以连通性为主";
        return verdict(true,
                       outcome.auth_challenge ? "ASR 连通测试通过（服务端返回鉴权挑战）" : "ASR 连通测试通过",
                       text, std::nullopt);
    }
    return verdict(false, "ASR 连通测试失败", summary, mask_values(outcome.detail, secrets));
}

// An endpoint entry is enough to count, even a blank one; endpoint_for_mode then returns nullopt
// and the test reports the endpoint as not configured.
bool provider_has_mode(const AsrProviderConfig& provider, AsrMode mode) {
    for (auto m : provider.supported_modes)
        if (m == mode) return true;
    return provider.endpoints.find(std::string(store::mode_text(mode))) != provider.endpoints.end();
}

// A requested mode is not swapped for another: if the provider lacks it, the result is an error
// naming that mode.
util::Result<AsrMode> resolve_probe_mode(const AsrProviderConfig& provider, std::optional<AsrMode> mode) {
    if (mode) {
        if (provider_has_mode(provider, *mode)) return *mode;
        return util::err("当前供应商未配置 " + std::string(store::mode_text(*mode)) + " 模式");
    }
    for (auto m : kModeOrder)
        if (provider_has_mode(provider, m)) return m;
    return util::err("当前供应商缺少可测试的 ASR 模式");
}

std::optional<std::string> endpoint_for_mode(const AsrProviderConfig& provider, AsrMode mode) {
    auto it = provider.endpoints.find(std::string(store::mode_text(mode)));
    if (it == provider.endpoints.end() || util::is_blank(it->second)) return std::nullopt;
    return it->second;
}

// Fills "{key}" marks, so ".../asr/v2/{app_id}" with app_id "125" becomes ".../asr/v2/125". Auth
// goes first and therefore wins when params has the same key. Blank values are skipped, leaving
// the mark in place for collect_endpoint_placeholders to report.
std::string render_asr_endpoint_template(const std::string& tmpl, const StringMap& auth,
                                         const StringMap& params) {
    std::string out = tmpl;
    for (const StringMap* map : {&auth, &params}) {
        for (const auto& [k, v] : *map) {
            std::string key = util::trim_copy(k), value = util::trim_copy(v);
            if (key.empty() || value.empty()) continue;
            const std::string mark = "{" + key + "}";
            // Continuing past the inserted value avoids an endless loop when a value contains its
            // own mark.
            for (std::size_t p = out.find(mark); p != std::string::npos; p = out.find(mark, p + value.size()))
                out.replace(p, mark.size(), value);
        }
    }
    return out;
}

// Lists distinct names in order of first appearance: "{a}/{b}/{a}" gives a, b. An empty "{}" is
// passed over, and an opening brace with no closing one ends the scan.
std::vector<std::string> collect_endpoint_placeholders(const std::string& url) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < url.size()) {
        std::size_t open = url.find('{', pos);
        if (open == std::string::npos) break;
        std::size_t close = url.find('}', open + 1);
        if (close == std::string::npos) break;
        std::string name = util::trim_copy(std::string_view(url).substr(open + 1, close - open - 1));
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        pos = close + 1;
    }
    return out;
}

// Configured headers take precedence; auth fields only fill in an absent authorization or
// x-api-key. Blank entries are dropped silently, whereas malformed ones are counted for the note.
// Names differing only in case collapse into one, the later value winning.
ProbeHeaders build_probe_headers(const StringMap& headers, const StringMap& auth) {
    ProbeHeaders out;
    std::size_t invalid = 0;
    for (const auto& [k, v] : headers) {
        std::string name = util::trim_copy(k), value = util::trim_copy(v);
        if (name.empty() || value.empty()) continue;
        if (!valid_header_name(name) || forbidden_byte(value)) {
            ++invalid;
            continue;
        }
        set_header(out.headers, util::ascii_lower(name), value);
    }
    if (!has_header(out.headers, "authorization") && !auth.empty()) {
        // The first key present decides and the rest are not tried. An "authorization" field is
        // sent as written, because it may carry its own scheme; the two token fields get "Bearer "
        // in front.
        for (const char* key : {"authorization", "access_token", "token"}) {
            auto it = auth.find(key);
            if (it == auth.end()) continue;
            std::string value = util::trim_copy(it->second);
            if (!value.empty()) {
                std::string header =
                    std::string(key) == "authorization" ? it->second : "Bearer " + it->second;
                if (!forbidden_byte(header)) set_header(out.headers, "authorization", header);
            }
            break;
        }
    }
    if (!has_header(out.headers, "x-api-key") && !auth.empty()) {
        if (auto it = auth.find("api_key"); it != auth.end()) {
            std::string value = util::trim_copy(it->second);
            if (!value.empty() && !forbidden_byte(value)) set_header(out.headers, "x-api-key", value);
        }
    }
    if (invalid > 0) out.note = "有 " + std::to_string(invalid) + " 个自定义 Header 格式无效，已忽略";
    return out;
}

ProbeOutcome probe_asr_endpoint(const std::string& url, const ProbeHeaders& headers) {
    bool websocket = url.size() >= 5 && (url.starts_with("ws://") || url.starts_with("wss://"));
    return websocket ? probe_websocket(url, headers) : probe_http(url, headers);
}

namespace {

// Passes when the upgrade completes, or when the server refuses it with 400, 401 or 403, which
// still proves it is reachable. Other refusals, such as 404, fail here although probe_http would
// accept them. Failures are sorted by matching the network layer's message texts, so rewording
// those messages changes the outcome.
ProbeOutcome probe_websocket(const std::string& url, const ProbeHeaders& probe) {
    ProbeOutcome out;
    network::WebSocketOptions options;
    options.url = url;
    options.headers = probe.headers;
    options.handshake_timeout = kProbeLimit;
    network::WebSocketHandshakeInfo info;
    const Clock::time_point start = Clock::now();
    auto ws = network::WebSocket::connect(options, nullptr, &info);
    out.elapsed_ms = elapsed_since(start);
    if (ws) {
        // 101 is the status of a completed upgrade and stands in when the handshake record holds
        // none.
        out.status = static_cast<std::uint16_t>(info.http_status != 0 ? info.http_status : 101);
        out.passed = true;
        return out;
    }
    const std::string& error = ws.error();
    // The time-out first: the upgrade response record may hold a placeholder status then.
    if (error.find("握手超时") != std::string::npos) {
        out.detail = "WebSocket 连接超时（10 秒）";
        return out;
    }
    if (error.find("拒绝 WebSocket 升级") != std::string::npos && info.http_status != 0) {
        out.status = static_cast<std::uint16_t>(info.http_status);
        out.auth_challenge = info.http_status == 400 || info.http_status == 401 || info.http_status == 403;
        out.passed = out.auth_challenge;
        out.detail = "WebSocket 握手返回 HTTP " + std::to_string(info.http_status);
        return out;
    }
    // An address rejected while building the request is not a connection attempt, so the measured
    // time is reset to 0.
    if (error.starts_with("WebSocket 地址")) {
        out.elapsed_ms = 0;
        out.detail = "构建 WebSocket 请求失败: " + error;
        return out;
    }
    out.detail = "WebSocket 连接失败: " + error;
    return out;
}

}  // namespace

}  // namespace asr
