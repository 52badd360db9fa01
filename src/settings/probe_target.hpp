#pragma once
// The URL a proxy check probes for one use: the endpoint of the settings that use really talks to
// (the general model route, the active speech provider, the active recognition provider), else a
// fixed public site. Reads the stores; never fails.
#include <string>

#include "network/http_client.hpp"

namespace settings {

struct ProbeTarget {
    std::string url;
    bool fallback = false;  // a fixed public site, not an endpoint of the settings
};
// The endpoint the scope really talks to, else a fixed fallback. Never fails.
ProbeTarget resolve_proxy_probe_target(network::ProxyScope scope);

}  // namespace settings
