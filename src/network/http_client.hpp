#pragma once
// The outbound HTTP client factory: every request that leaves the program takes its time-outs and
// proxy from here. A "client" is the set of options applied to each libcurl handle it performs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "util/result.hpp"

typedef void CURL;

namespace network {

enum class ProxyScope : std::uint8_t { LlmChat = 0, ProviderTest = 1, Tts = 2, Asr = 3, RemoteRelay = 4 };

// A usable proxy: the trimmed URL and its exclusion list (libcurl's comma-separated form).
struct Proxy {
    std::string url;
    std::string no_proxy;
};

// The most of an answer's decoded body a request keeps: a JSON answer is never near a few MB, and
// a compressed body may expand a thousandfold, so the limit is on what the decoder gives.
inline constexpr std::size_t kJsonBodyLimit = std::size_t{8} << 20;
// Speech audio comes whole in one answer.
inline constexpr std::size_t kAudioBodyLimit = std::size_t{64} << 20;
// The most of an answer's head (all its header lines together).
inline constexpr std::size_t kHeadLimit = std::size_t{256} << 10;

// "服务器返回的内容过大（超过 8 MB），已停止读取" for the limit given.
std::string body_too_large_text(std::size_t limit);
// "请求超时（超过 15 秒未完成）" for a transfer that outran its whole-time limit.
std::string transfer_time_text(std::chrono::milliseconds limit);

// Whether an error text is one of the three above (or the head's): a caller that words its
// failures itself still says why the transfer was ended.
bool is_transfer_limit_text(std::string_view text);

// The client being built, and the built client: options applied to every request made with it.
struct HttpClient {
    std::chrono::milliseconds connect_timeout{30000};
    std::optional<std::chrono::milliseconds> total_timeout;  // none: a stream is never cut
    std::optional<Proxy> proxy;                              // none: the environment's proxy variables apply
    std::size_t max_body_bytes = kJsonBodyLimit;             // decoded bytes of one answer's body
};
using HttpClientBuilder = HttpClient;

// What the write and header callbacks of every transfer check: the decoded bytes so far against
// the client's body limit, the head against kHeadLimit, and the clock against the whole-time limit.
// libcurl checks its own time-out only between two reads of the socket, and a compressed answer
// decodes into many writes within one read, so the writes look at the clock as well.
class TransferGuard {
  public:
    // `url`, the request's, names the proxy in the text of a proxy that stayed silent.
    explicit TransferGuard(const HttpClient& client, std::string_view url = {});
    // False (and why() set) when `n` more body bytes go over a limit: the callback then ends the
    // transfer by answering 0.
    bool admit_body(std::size_t n);
    bool admit_head(std::size_t n);
    // The text of the limit that ended the transfer; "" when none did.
    const std::string& why() const { return why_; }
    // The failure's text: the limit that ended it, else libcurl's `text` (its own time-out said as
    // the whole-time limit first).
    std::string explain(int code, std::string text) const;

  private:
    bool in_time();
    std::size_t limit_;
    std::size_t body_ = 0;
    std::size_t head_ = 0;
    std::optional<std::chrono::milliseconds> total_;
    std::chrono::steady_clock::time_point deadline_;
    std::string why_;
    std::string silent_proxy_;  // the text when the proxy's silence ended the transfer
};

// The proxy (its host and port, never its login) whose silence bounds a request to `url`: a
// plain-http target through an http or https proxy that the exclusion list may not skip. Such a
// request is the proxy's to answer once the connection to it stands, a moment libcurl's connect
// time-out no longer covers; until the first byte of an answer comes, the connect time-out bounds
// that wait too. Empty when the rule does not apply (a tunnelled https target's CONNECT answer is
// inside libcurl's connect phase already).
std::optional<std::string> silence_bounded_proxy(const HttpClient& client, std::string_view url);
// "代理 127.0.0.1:3128 在 30 秒内没有应答，请检查代理是否可用" for that proxy and limit.
std::string proxy_silence_text(std::string_view proxy, std::chrono::milliseconds limit);

util::Result<Proxy> build_proxy(const config::types::NetworkProxyConfig& config);

// Whether the settings route this scope's requests through the proxy (its "use for" switch).
bool scope_uses_proxy(ProxyScope scope, const config::types::NetworkProxyConfig& config);

// With the proxy of the global configuration.
util::Result<HttpClientBuilder> apply_proxy_to_builder(HttpClientBuilder builder, ProxyScope scope);
// With a given proxy record (what the global-configuration overload reads).
util::Result<HttpClientBuilder> apply_proxy_to_builder(HttpClientBuilder builder, ProxyScope scope,
                                                       const config::types::NetworkProxyConfig& proxy);

// The complete client of model requests: connect 30 s, total 120 s for every scope but LlmChat.
util::Result<HttpClient> build_http_client(ProxyScope scope);
util::Result<HttpClient> build_http_client(ProxyScope scope, const config::types::NetworkProxyConfig& proxy);

// Applies a client's options to a libcurl easy handle: time-outs, the proxy or (without one) the
// environment's proxy variables in either case, and the User-Agent. The environment's proxy is
// chosen by the request's scheme, so set CURLOPT_URL first (or use the overload below).
void apply_to_curl(const HttpClient& client, CURL* easy);
// Sets CURLOPT_URL to `url`, then applies the options as above.
void apply_to_curl(const HttpClient& client, CURL* easy, std::string_view url);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // "Unauthorized" for 401, from the status line when the server gave one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One blocking request with the client's options. A transport failure is an error text (libcurl's);
// `failed_in_body`, when given, says whether it came while the body was read (the status line and
// headers had all arrived), so a caller can tell a cut-off answer from a request that failed.
util::Result<HttpResponse> perform(const HttpClient& client, const HttpRequest& request,
                                   bool* failed_in_body = nullptr);

}  // namespace network
