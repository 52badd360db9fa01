// The one curl_global_init of the process, in a function-local static: initialised exactly once,
// thread-safe, and never cleaned up (handles may live until exit).
#include "network/curl_global.hpp"

#include <curl/curl.h>

#include <string_view>

namespace network {

namespace {

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// What a refused certificate or a failed handshake means, in the user's words; "" for any other
// failure. libcurl's own words (OpenSSL's reason) follow it.
std::string_view tls_cause(int code, std::string_view text) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
            if (has(text, "expired")) return "服务器证书已过期";
            if (has(text, "not yet valid")) return "服务器证书尚未生效";
            if (has(text, "subject name") || has(text, "host name") || has(text, "hostname"))
                return "服务器证书不属于该主机";
            if (has(text, "self-signed") || has(text, "self signed") || has(text, "issuer") ||
                has(text, "unable to verify"))
                return "服务器证书不受信任";
            if (has(text, "revoked")) return "服务器证书已被吊销";
            return "服务器证书校验失败";
        case CURLE_SSL_CONNECT_ERROR:
            return "与服务器建立 TLS 加密连接失败";
        case CURLE_SSL_CACERT_BADFILE:
            return "无法读取本机的 CA 证书";
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            return "TLS 设置无效";
        default:
            return {};
    }
}

}  // namespace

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
    if (std::string_view cause = tls_cause(code, text); !cause.empty()) return std::string(cause) + ": " + text;
    return text;
}

}  // namespace network
