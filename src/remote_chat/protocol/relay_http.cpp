/*
 * Sends one JSON POST through a client built for that call, and offers helpers to judge the status
 * and to strip query values from error texts. post_relay_json does not call either helper itself.
 */
#include "remote_chat/protocol/relay_http.hpp"

#include "remote_chat/relay_mode.hpp"
#include "util/url.hpp"

namespace remote_chat::protocol {

util::Result<network::HttpResponse> post_relay_json(std::uint32_t timeout_seconds, const std::string& url,
                                                    const std::string& body,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    bool* failed_in_body) {
    // Cleared first, so a failure to build the client is not taken for one while reading the body.
    if (failed_in_body != nullptr) *failed_in_body = false;
    auto client = VX_TRY(build_remote_http_client(timeout_seconds));
    network::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    return network::perform(client, req, failed_in_body);
}

bool is_http_success(long status) {
    return status >= 200 && status <= 299;
}

std::string clean_transport_error(const std::string& text, const std::string& url) {
    return util::url::redact_query_values_in(text, url);
}

}  // namespace remote_chat::protocol
