#pragma once
// Whether a relay run may use agent mode, and the relay's HTTP clients.
// A relayed turn cannot wait for a person to approve a tool call, so agent mode needs the approval
// mode that approves everything, and a pro route whose protocol can run the tool loop.
#include <cstdint>
#include <optional>
#include <string>

#include "network/http_client.hpp"
#include "util/result.hpp"

namespace remote_chat {

struct RelayModeResolution {
    std::string requested_mode;  // "chat" or "agent"
    std::string effective_mode;  // "chat" or "agent"
    std::optional<std::string> reason;
};

// Reads config.toml and the pro route afresh; never fails.
RelayModeResolution resolve_relay_mode(const std::optional<std::string>& requested);

// A client with a total limit of `timeout_seconds` and the remote-relay proxy. Errors:
// "代理配置无效: " + cause, of kind ProxyConfig.
util::Result<network::HttpClient> build_remote_http_client(std::uint32_t timeout_seconds);

}  // namespace remote_chat
