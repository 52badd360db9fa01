#pragma once
// The part of the WHATWG URL Standard that checking a web link before it is opened needs: the scheme,
// and for http and https the host (domain to ASCII, IPv4 in all its number forms, IPv6) and the
// serialisation (scheme and host lower-cased, default port dropped, "/" as the empty path, dot
// segments resolved, the standard's percent-encoding).
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct WebLink {
    std::string scheme;      // lower case
    std::string host;        // serialised host ("[::1]" for IPv6); empty for other schemes
    std::string serialized;  // the whole link; for other schemes the input as given
};

// Nothing when the text does not parse as a URL.
std::optional<WebLink> parse_web_link(std::string_view text);

}  // namespace platform
