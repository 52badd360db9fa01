// The one curl_global_init of the process, in a function-local static: initialised exactly once,
// thread-safe, and never cleaned up (handles may live until exit).
#include "network/curl_global.hpp"

#include <curl/curl.h>

namespace network {

util::Status curl_ready() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return util::err(curl_easy_strerror(code));
    return {};
}

}  // namespace network
