// The factory overloads that read the proxy record of the global configuration on every call.
#include "config/unified.hpp"
#include "network/http_client.hpp"

namespace network {

util::Result<HttpClientBuilder> apply_proxy_to_builder(HttpClientBuilder builder, ProxyScope scope) {
    return apply_proxy_to_builder(std::move(builder), scope,
                                  config::unified::load_shared_config()->general.network_proxy);
}

util::Result<HttpClient> build_http_client(ProxyScope scope) {
    return build_http_client(scope, config::unified::load_shared_config()->general.network_proxy);
}

}  // namespace network
