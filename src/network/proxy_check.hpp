#pragma once
// The settings page's proxy check: which use a check names, the URL it probes, and one GET through
// the configured proxy with the outcome in words. Blocking; runs on the caller's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "network/http_client.hpp"
#include "util/result.hpp"

namespace network {

// Trimmed, ASCII lower-cased: llm/chat/llm_chat, test/provider/provider_test, tts, asr,
// remote/remote_relay; otherwise "不支持的自检范围: " and the cleaned text.
util::Result<ProxyScope> parse_proxy_check_scope(std::string_view text);

// A probe target: trimmed, an absolute http(s) or ws(s) URL (ws → http, wss → https), without
// query and fragment.
util::Result<std::string> normalize_proxy_probe_url(std::string_view text);

struct ProxyCheckOutcome {
    bool success = false;  // the target answered below 500
    std::optional<long> status_code;
    std::optional<std::uint64_t> latency_ms;
    std::string message;
    std::optional<std::string> error_detail;  // never holds the proxy's password
};

// One GET of `target_url` through `proxy` as `scope` would use it, within `timeout_secs` (12 when
// absent, bounded to 3…30). A proxy that is off, or off for the scope, is reported without a
// request.
ProxyCheckOutcome check_proxy(ProxyScope scope, const std::string& target_url,
                              const config::types::NetworkProxyConfig& proxy,
                              std::optional<std::uint64_t> timeout_secs);

}  // namespace network
