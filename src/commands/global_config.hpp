#pragma once
// Global configuration commands: the page's view of config.toml, the allowed-command preview and
// the proxy connectivity check. The functions here are the parts other modules share.
#include <optional>
#include <string>
#include <string_view>

#include "config/unified.hpp"
#include "network/http_client.hpp"
#include "util/result.hpp"

namespace commands::global_config {

// Trimmed, ASCII lower-cased: llm/chat/llm_chat, test/provider/provider_test, tts, asr,
// remote/remote_relay; otherwise "不支持的自检范围: " and the cleaned text.
util::Result<network::ProxyScope> parse_proxy_check_scope(std::string_view text);

// A probe target: trimmed, an absolute http(s) or ws(s) URL (ws → http, wss → https), without
// query and fragment.
util::Result<std::string> normalize_proxy_probe_url(std::string_view text);

struct ProbeTarget {
    std::string url;
    bool fallback = false;  // a fixed public site, not an endpoint of the settings
};
// The endpoint the scope really talks to, else a fixed fallback. Never fails.
ProbeTarget resolve_proxy_probe_target(network::ProxyScope scope);

}  // namespace commands::global_config
