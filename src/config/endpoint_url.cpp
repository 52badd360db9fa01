/*
 * Tidies and checks endpoint addresses; the validators look only at emptiness, whether the text
 * parses, and the scheme, and do not contact the host.
 */
#include "config/endpoint_url.hpp"

#include <string>

#include "util/text.hpp"
#include "util/url.hpp"

namespace config::settings {

std::string normalize_base_url(std::string_view url) {
    // t only borrows from url, so the result is copied out at the end. " h/v1// " becomes "h/v1",
    // and a text of slashes alone becomes empty, which validate_base_url then refuses.
    std::string_view t = util::trim(url);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

util::Status validate_base_url(std::string_view url) {
    if (url.empty()) return util::err("Base URL 不能为空");
    auto parsed = util::url::parse(url);
    if (!parsed) return util::err("Base URL 格式无效");
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return util::err("Base URL 必须以 http:// 或 https:// 开头");
    return {};
}

util::Status validate_tts_endpoint_url(std::string_view url) {
    if (url.empty()) return util::err("Endpoint 不能为空");
    auto parsed = util::url::parse(url);
    if (!parsed) return util::err("Endpoint 格式无效");
    const std::string& s = parsed->scheme;
    if (s != "ws" && s != "wss" && s != "http" && s != "https")
        return util::err("Endpoint 必须以 http(s):// 或 ws(s):// 开头");
    return {};
}

}  // namespace config::settings
