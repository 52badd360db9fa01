// The one curl_global_init of the process, in a function-local static: initialised exactly once,
// thread-safe, and never cleaned up (handles may live until exit).
#include "network/curl_global.hpp"

#include <curl/curl.h>

#include <string_view>

namespace network {

util::Status curl_ready() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return util::err(curl_easy_strerror(code));
    return {};
}

std::string transfer_failure_text(int code, const char* error_buffer, bool head_complete) {
    std::string text = error_buffer != nullptr && error_buffer[0] != '\0'
                           ? std::string(error_buffer)
                           : std::string(curl_easy_strerror(static_cast<CURLcode>(code)));
    if (!head_complete &&
        (code == CURLE_OUT_OF_MEMORY || text.find("Too large response headers") != std::string::npos))
        return kHeaderTooLargeText;
    return text;
}

}  // namespace network
