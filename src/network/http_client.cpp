#include "network/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "network/curl_global.hpp"
#include "network/local_address.hpp"
#include "network/proxy_refusal.hpp"
#include "util/url.hpp"

namespace network {

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(30000);
constexpr auto kTotalTimeout = std::chrono::milliseconds(120000);
constexpr const char* kUserAgent = "vexalo-work/0.1";

// Unicode White_Space at both ends (the proxy fields come from a form and may carry any blank).
std::string_view trim_white_space(std::string_view s) {
    auto white_at_front = [](std::string_view t) -> std::size_t {
        static constexpr std::string_view kMultiByte[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                          "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                          "\xE2\x81\x9F", "\xE3\x80\x80"};
        if (t.empty()) return 0;
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        for (std::string_view w : kMultiByte) {
            if (t.starts_with(w)) return w.size();
        }
        // U+2000..U+200A
        if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80 &&
            static_cast<unsigned char>(t[2]) <= 0x8A)
            return 3;
        return 0;
    };
    while (std::size_t n = white_at_front(s)) s.remove_prefix(n);
    for (;;) {
        std::size_t cut = 0;
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            std::string_view tail = s.substr(s.size() - len);
            if (white_at_front(tail) == len) {
                cut = len;
                break;
            }
        }
        if (cut == 0) break;
        s.remove_suffix(cut);
    }
    return s;
}

// libcurl's exclusion list from the user's comma-separated text: entries trimmed, empties dropped.
std::string exclusion_list(std::string_view no_proxy) {
    std::string out;
    std::string_view rest = trim_white_space(no_proxy);
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view entry = trim_white_space(rest.substr(0, comma));
        if (!entry.empty()) {
            if (!out.empty()) out += ',';
            out += entry;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

const char* env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The environment's proxy for a request URL, in the usual order: <scheme>_proxy, <SCHEME>_PROXY,
// all_proxy, ALL_PROXY. libcurl itself skips upper-case HTTP_PROXY; we do not.
std::string environment_proxy(std::string_view url) {
    std::string scheme = "http";
    if (std::size_t p = url.find("://"); p != std::string_view::npos)
        scheme = lower(std::string(url.substr(0, p)));
    for (const std::string& name :
         {scheme + "_proxy", upper(scheme) + "_PROXY", std::string("all_proxy"), std::string("ALL_PROXY")}) {
        if (const char* v = env_value(name)) return v;
    }
    return "";
}

std::string environment_no_proxy() {
    if (const char* v = env_value("no_proxy")) return v;
    if (const char* v = env_value("NO_PROXY")) return v;
    return "";
}

std::string lower_ascii(std::string_view s) {
    return lower(std::string(s));
}

// Whether libcurl's exclusion list could send a request to `host` past the proxy. Taken broadly
// (a suffix at a dot, either way a leading dot is read, any address range for an address): where
// it might, the silence bound stays off and the request is as it always was.
bool exclusion_may_match(std::string_view host, std::string_view list) {
    std::string h = lower_ascii(host);
    while (!h.empty() && h.back() == '.') h.pop_back();
    in_addr v4{};
    in6_addr v6{};
    const bool is_address = ::inet_pton(AF_INET, h.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &v6) == 1;
    std::string_view rest = list;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string entry = lower_ascii(trim_white_space(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (is_address) return true;
            continue;
        }
        if (h == entry || (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

// When each handle under the silence bound had its request fully sent (libcurl's elapsed time, in
// microseconds), until an answer's first byte comes. A kept handle's entry is dropped as each new
// request is set up; an entry whose transfer failed otherwise stays until the map is cleared.
struct SentTimes {
    std::mutex mutex;
    std::unordered_map<CURL*, curl_off_t> at;
};

SentTimes& sent_times() {
    static SentTimes times;
    return times;
}

void forget_sent_time(CURL* easy) {
    SentTimes& t = sent_times();
    std::lock_guard lock(t.mutex);
    t.at.erase(easy);
}

// The progress check of a request whose proxy's silence is bounded: the handle's private pointer
// carries the limit in milliseconds. The silent time is counted from when the request was fully
// sent (a large body may take longer to send than the limit); any byte of an answer ends the
// check for good.
int on_proxy_progress(void* handle, curl_off_t, curl_off_t received, curl_off_t to_send, curl_off_t sent) {
    CURL* easy = static_cast<CURL*>(handle);
    long head_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head_bytes);
    if (received > 0 || head_bytes > 0) {
        forget_sent_time(easy);
        return 0;
    }
    if (to_send > 0 && sent < to_send) return 0;
    char* limit_text = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &limit_text);
    const auto limit_us = static_cast<curl_off_t>(reinterpret_cast<std::intptr_t>(limit_text)) * 1000;
    if (limit_us <= 0) return 0;
    curl_off_t now = 0;
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &now);
    SentTimes& t = sent_times();
    std::lock_guard lock(t.mutex);
    if (t.at.size() > 1024) t.at.clear();
    curl_off_t since = t.at.try_emplace(easy, now).first->second;
    return now - since > limit_us ? 1 : 0;
}

void apply_options(const HttpClient& client, CURL* easy, std::optional<std::string_view> url) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    // A kept handle may carry the check of its last request: it is set afresh for each.
    forget_sent_time(easy);
    if (url && silence_bounded_proxy(client, *url)) {
        curl_easy_setopt(easy, CURLOPT_PRIVATE,
                         reinterpret_cast<char*>(static_cast<std::intptr_t>(client.connect_timeout.count())));
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_proxy_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, easy);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    }
    // Without a total limit a stream may run as long as the server sends.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     client.total_timeout ? static_cast<long>(client.total_timeout->count()) : 0L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Ask for every coding this libcurl decodes and have it decode the body: a server or gateway
    // may compress an answer unasked, and the readers above must only ever see the plain body.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // A proxy's answer to CONNECT is not the target's: its head never reaches the header readers.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The certificate authorities a user without root names in the usual variables (a TLS-inspecting
    // proxy's own), for the target and for an https proxy alike; without them, the system's.
    const char* ca_file = env_value("SSL_CERT_FILE");
    if (ca_file == nullptr) ca_file = env_value("CURL_CA_BUNDLE");
    if (ca_file != nullptr) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca_file);
    }
    if (const char* ca_dir = env_value("SSL_CERT_DIR")) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, ca_dir);
    }
    if (client.proxy) {
        // The configured proxy and its exclusion list are then the only proxy rules.
        curl_easy_setopt(easy, CURLOPT_PROXY, client.proxy->url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, client.proxy->no_proxy.c_str());
        hold_look_ups(easy, client.proxy->url, client.proxy->no_proxy);
    } else if (url) {
        std::string proxy = environment_proxy(*url);
        std::string no_proxy = environment_no_proxy();
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" = direct; libcurl copies the text
        curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
        hold_look_ups(easy, proxy, no_proxy);
    } else {
        hold_look_ups(easy, "", "");
    }
}

struct ResponseSink {
    ResponseSink(const HttpClient& client, std::string_view url) : guard(client, url) {}
    TransferGuard guard;
    HttpResponse response;
    bool headers_complete = false;  // the blank line after a final (not 1xx) status's headers came
    bool informational = false;     // the last status line was 1xx
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<ResponseSink*>(user);
    if (!sink->guard.admit_body(size * count)) return 0;
    sink->response.body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    if (!static_cast<ResponseSink*>(user)->guard.admit_head(size * count)) return 0;
    HttpResponse& r = static_cast<ResponseSink*>(user)->response;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    ResponseSink& sink = *static_cast<ResponseSink*>(user);
    if (line.empty()) {
        if (!sink.informational) sink.headers_complete = true;
    } else if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue, or through a proxy's CONNECT) starts afresh.
        sink.headers_complete = false;
        r.headers.clear();
        r.reason.clear();
        std::size_t sp1 = line.find(' ');
        sink.informational = sp1 != std::string_view::npos && sp1 + 1 < line.size() && line[sp1 + 1] == '1';
        std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) r.reason = std::string(line.substr(sp2 + 1));
        r.status =
            sp1 == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp1 + 1, 3)).c_str());
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

}  // namespace

std::string body_too_large_text(std::size_t limit) {
    return "服务器返回的内容过大（超过 " + std::to_string(limit >> 20) + " MB），已停止读取";
}

std::string transfer_time_text(std::chrono::milliseconds limit) {
    auto seconds = (limit.count() + 999) / 1000;
    return "请求超时（超过 " + std::to_string(seconds) + " 秒未完成）";
}

bool is_transfer_limit_text(std::string_view text) {
    return text.starts_with("服务器返回的内容过大") || text.starts_with("请求超时（超过 ") ||
           text == kHeaderTooLargeText;
}

std::optional<std::string> silence_bounded_proxy(const HttpClient& client, std::string_view url) {
    auto target = parse_destination(url);
    if (!target || target->scheme != "http" || client.connect_timeout.count() <= 0) return std::nullopt;
    std::string proxy = client.proxy ? client.proxy->url : environment_proxy(url);
    std::string no_proxy = client.proxy ? client.proxy->no_proxy : environment_no_proxy();
    if (trim_white_space(proxy).empty()) return std::nullopt;
    std::string text(trim_white_space(proxy));
    // libcurl reads a proxy without a scheme as an http one.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = parse_destination(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    if (exclusion_may_match(target->host, no_proxy)) return std::nullopt;
    const bool v6 = parsed->host.find(':') != std::string::npos;
    return (v6 ? "[" + parsed->host + "]" : parsed->host) + ":" + std::to_string(parsed->port);
}

std::string proxy_silence_text(std::string_view proxy, std::chrono::milliseconds limit) {
    auto seconds = (limit.count() + 999) / 1000;
    return "代理 " + std::string(proxy) + " 在 " + std::to_string(seconds) + " 秒内没有应答，请检查代理是否可用";
}

TransferGuard::TransferGuard(const HttpClient& client, std::string_view url)
    : limit_(client.max_body_bytes),
      total_(client.total_timeout),
      deadline_(std::chrono::steady_clock::now() + client.total_timeout.value_or(std::chrono::milliseconds(0))) {
    if (auto proxy = url.empty() ? std::nullopt : silence_bounded_proxy(client, url))
        silent_proxy_ = proxy_silence_text(*proxy, client.connect_timeout);
}

bool TransferGuard::in_time() {
    if (!total_ || total_->count() <= 0 || std::chrono::steady_clock::now() < deadline_) return true;
    why_ = transfer_time_text(*total_);
    return false;
}

bool TransferGuard::admit_body(std::size_t n) {
    if (!why_.empty()) return false;
    body_ += n;
    if (body_ > limit_) {
        why_ = body_too_large_text(limit_);
        return false;
    }
    return in_time();
}

std::string TransferGuard::explain(int code, std::string text) const {
    if (!why_.empty()) return why_;
    // The only progress check that ends a transfer is the proxy's silence bound.
    if (code == CURLE_ABORTED_BY_CALLBACK && !silent_proxy_.empty()) return silent_proxy_;
    if (code == CURLE_OPERATION_TIMEDOUT && total_ && total_->count() > 0)
        return transfer_time_text(*total_) + ": " + text;
    return text;
}

bool TransferGuard::admit_head(std::size_t n) {
    if (!why_.empty()) return false;
    head_ += n;
    if (head_ > kHeadLimit) {
        why_ = kHeaderTooLargeText;
        return false;
    }
    return in_time();
}

bool scope_uses_proxy(ProxyScope scope, const config::types::NetworkProxyConfig& config) {
    switch (scope) {
        case ProxyScope::LlmChat:
            return config.use_for_llm_chat;
        case ProxyScope::ProviderTest:
            return config.use_for_provider_test;
        case ProxyScope::Tts:
            return config.use_for_tts;
        case ProxyScope::Asr:
            return config.use_for_asr;
        default:
            return config.use_for_remote_relay;  // RemoteRelay and any larger value
    }
}

util::Result<Proxy> build_proxy(const config::types::NetworkProxyConfig& config) {
    std::string_view url_text = trim_white_space(config.proxy_url);
    if (url_text.empty()) return util::err("已启用代理网络，但代理地址为空");
    std::optional<util::url::Url> parsed = util::url::parse(url_text);
    if (!parsed) return util::err("代理地址格式无效");
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return util::err("代理地址必须以 http:// 或 https:// 开头");
    }
    Proxy proxy{std::string(url_text), exclusion_list(config.no_proxy)};

    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return util::err(std::string("代理地址无效: ") + curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, proxy.url.c_str(), 0); rc != CURLUE_OK) {
        return util::err(std::string("代理地址无效: ") + curl_url_strerror(rc));
    }
    return proxy;
}

util::Result<HttpClientBuilder> apply_proxy_to_builder(HttpClientBuilder builder, ProxyScope scope,
                                                       const config::types::NetworkProxyConfig& proxy) {
    if (!proxy.enabled || !scope_uses_proxy(scope, proxy)) return builder;
    builder.proxy = VX_TRY(build_proxy(proxy));
    return builder;
}

util::Result<HttpClient> build_http_client(ProxyScope scope, const config::types::NetworkProxyConfig& proxy) {
    HttpClientBuilder builder;
    builder.connect_timeout = kConnectTimeout;
    if (scope != ProxyScope::LlmChat) builder.total_timeout = kTotalTimeout;
    HttpClientBuilder with_proxy = VX_TRY(apply_proxy_to_builder(std::move(builder), scope, proxy));
    VX_TRY_PREFIXED("创建网络客户端失败: ", curl_ready());
    return with_proxy;
}

void apply_to_curl(const HttpClient& client, CURL* easy) {
    // The environment's proxy depends on the request's scheme: read the URL the caller has set.
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    apply_options(client, easy,
                  url != nullptr && *url != '\0' ? std::optional<std::string_view>(url) : std::nullopt);
}

void apply_to_curl(const HttpClient& client, CURL* easy, std::string_view url) {
    std::string text(url);
    curl_easy_setopt(easy, CURLOPT_URL, text.c_str());
    apply_options(client, easy, url);
}

std::optional<std::string> proxy_refusal_text(long status, bool to_connect) {
    const std::string code = "（HTTP " + std::to_string(status) + "）";
    if (status == 407) return "代理要求认证" + code + "，请检查代理地址中的用户名和密码";
    if (to_connect && (status < 200 || status > 299)) return "代理拒绝建立连接" + code + "，请检查代理的访问规则";
    return std::nullopt;
}

std::optional<std::string> proxy_connect_refusal(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
    return code == 0 ? std::nullopt : proxy_refusal_text(code, true);
}

util::Result<HttpResponse> perform(const HttpClient& client, const HttpRequest& request, bool* failed_in_body) {
    if (failed_in_body != nullptr) *failed_in_body = false;
    VX_TRY(curl_ready());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return util::err(curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* h = easy.get();
    apply_to_curl(client, h, request.url);

    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(next);
        }
        if (lower(name) == "expect") has_expect = true;
    }
    if (!has_expect) {
        // No "Expect: 100-continue" pause before larger bodies.
        if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
            headers.release();
            headers.reset(next);
        }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    ResponseSink sink(client, request.url);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (failed_in_body != nullptr) {
            // A proxy's answer to CONNECT has headers too, but leaves the response code at 0.
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            *failed_in_body = sink.headers_complete && code != 0;
        }
        // The proxy's refusal is the cause, not the transport error that may follow it (a proxy
        // that answers 407 and then resets the connection).
        if (auto refused = proxy_connect_refusal(h)) return util::err(*refused);
        const bool proxied = client.proxy.has_value() || !environment_proxy(request.url).empty();
        if (proxied && sink.response.status == 407) return util::err(*proxy_refusal_text(407));
        std::string text = sink.guard.explain(rc, transfer_failure_text(rc, error_buffer, sink.headers_complete));
        // A key in the request's query never reaches an error text.
        return util::err(util::url::redact_query_values_in(text, request.url));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &sink.response.status);
    return std::move(sink.response);
}

}  // namespace network
