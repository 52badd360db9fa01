#pragma once
// A streamed HTTP request: the status line and headers reach one callback as soon as they have
// arrived, then every piece of the body reaches another, all within the client's total time-out.
// Redirects are not followed.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/http_client.hpp"
#include "util/result.hpp"

namespace network {

struct StreamHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // First header with this name, case-insensitively; nullptr when absent.
    const std::string* header(std::string_view name) const;
};

struct StreamHandlers {
    // Called once with the final (non-1xx) head. Returning false ends the exchange there, without
    // reading the body; the call then still succeeds.
    std::function<bool(const StreamHead&)> on_head;
    // Called with every non-empty piece of the body, in arrival order.
    std::function<void(std::string_view)> on_body;
};

// The head of the answer, or libcurl's error text with the request's query values redacted. A
// failure after the head arrived (a cut body, the time-out) is reported as an error too; pieces
// already handed to `on_body` stay delivered.
util::Result<StreamHead> perform_streamed(const HttpClient& client, const HttpRequest& request,
                                          const StreamHandlers& handlers);

}  // namespace network
