// Until the network module lands: a client without proxy and the curl options the tests need.
#include <curl/curl.h>

#include "network/http_client.hpp"

namespace network {
util::Result<HttpClient> build_http_client(ProxyScope) { return HttpClient{}; }
void apply_to_curl(const HttpClient& client, CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "vexalo-test");
}
}  // namespace network
