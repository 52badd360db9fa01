/*
 * Judges an address by its scheme and host, compared in lower case with the host of the platform's
 * base URL. Plain-scheme and loopback addresses are settled first, then an equal host, then one
 * under the same domain.
 */
#include "remote_chat/protocol/peer_url.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

namespace remote_chat::protocol {

// Compares the text as given, so both callers here lower-case the host first.
bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

bool is_loopback_url(const std::string& url) {
    auto parsed = util::url::parse(util::trim_copy(url));
    return parsed && parsed->host && is_loopback_host(util::ascii_lower(*parsed->host));
}

bool is_trusted_peer_url(const std::string& url, std::string_view secure_scheme, std::string_view plain_scheme,
                         const std::string& open_base_url, bool loopback_allowed) {
    auto parsed = util::url::parse(url);
    auto base = util::url::parse(open_base_url);
    if (!parsed || !parsed->host || !base || !base->host) return false;
    const std::string host = util::ascii_lower(*parsed->host);
    const std::string base_host = util::ascii_lower(*base->host);
    if (parsed->scheme == plain_scheme || is_loopback_host(host))
        return loopback_allowed && is_loopback_host(host) &&
               (parsed->scheme == plain_scheme || parsed->scheme == secure_scheme);
    if (parsed->scheme != secure_scheme) return false;
    if (host == base_host) return true;
    auto last_dot = base_host.rfind('.');
    // A base host without a usable dot allows only an equal host. Ruling out position 0 also keeps
    // last_dot - 1 from wrapping.
    if (last_dot == std::string::npos || last_dot == 0) return false;
    auto second_dot = base_host.rfind('.', last_dot - 1);
    const std::string domain = second_dot == std::string::npos ? base_host : base_host.substr(second_dot + 1);
    // The leading dot forces a label boundary: for dingtalk.com, a.dingtalk.com matches and
    // notdingtalk.com does not.
    return host.size() > domain.size() + 1 &&
           host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0;
}

}  // namespace remote_chat::protocol
