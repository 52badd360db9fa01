#pragma once
// Whether an address that a platform hands back (a long-connection endpoint, a reply webhook) may
// be used: the secure scheme on the base URL's host or a host under its last two labels
// (api.dingtalk.com allows *.dingtalk.com); the plain scheme and loopback hosts only while
// `loopback_allowed` (tests against local fakes).
#include <string>
#include <string_view>

namespace remote_chat::protocol {

bool is_trusted_peer_url(const std::string& url, std::string_view secure_scheme, std::string_view plain_scheme,
                         const std::string& open_base_url, bool loopback_allowed);

// localhost, 127.x.x.x or [::1].
bool is_loopback_host(const std::string& host);
// Whether the URL's host is a loopback host (false when it does not parse).
bool is_loopback_url(const std::string& url);

}  // namespace remote_chat::protocol
