#pragma once
// The outbound HTTP client factory: every request that leaves the program takes its time-outs and
// proxy from here. A "client" is the set of options applied to each libcurl handle it performs.
#include <chrono>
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

// The client being built, and the built client: options applied to every request made with it.
struct HttpClient {
    std::chrono::milliseconds connect_timeout{30000};
    std::optional<std::chrono::milliseconds> total_timeout;  // none: a stream is never cut
    std::optional<Proxy> proxy;                              // none: the environment's proxy variables apply
};
using HttpClientBuilder = HttpClient;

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
