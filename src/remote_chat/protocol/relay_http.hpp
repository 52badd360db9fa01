#pragma once
// The relay's platform calls share one way to POST JSON: a fresh remote-relay client with the
// call's time-out, the body as application/json, and transport errors without URL query values.
// An error of kind ProxyConfig is the caller's to pass on unchanged; the caller's context goes
// before the others.
#include <string>
#include <utility>
#include <vector>

#include "network/http_client.hpp"
#include "util/result.hpp"

namespace remote_chat::protocol {

// `failed_in_body`, when given, says whether a transport failure came while the answer's body was
// read (the caller then reports its reading step rather than its sending step).
util::Result<network::HttpResponse> post_relay_json(std::uint32_t timeout_seconds, const std::string& url,
                                                    const std::string& body,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    bool* failed_in_body = nullptr);

bool is_http_success(long status);

// A transport error text without any query value of `url`.
std::string clean_transport_error(const std::string& text, const std::string& url);

}  // namespace remote_chat::protocol
