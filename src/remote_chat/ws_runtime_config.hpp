#pragma once
// The tuning of one Feishu worker run: ping period and reconnect timing, as the platform sets them
// through the endpoint answer and pong frames (values clamped, never refused).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace remote_chat {

struct FeishuWsClientConfig {
    std::optional<std::int64_t> reconnect_count;
    std::optional<std::int64_t> reconnect_interval;
    std::optional<std::int64_t> reconnect_nonce;
    std::optional<std::int64_t> ping_interval;
};

// The JSON record (keys "ReconnectCount", "ReconnectInterval", "ReconnectNonce", "PingInterval").
util::Result<FeishuWsClientConfig> parse_feishu_client_config(std::string_view json);

struct FeishuWsRuntimeConfig {
    std::uint64_t ping_interval = 120;       // seconds
    std::uint64_t reconnect_interval = 120;  // seconds
    std::uint64_t reconnect_nonce = 30;      // seconds
    std::int32_t reconnect_count = -1;       // -1: no limit
    bool server_config_applied = false;

    // True when a stored value changed.
    bool update_from_server(const FeishuWsClientConfig& config);
    // Attempt 1: a random wait below the nonce; later attempts: the interval (at least 1 s).
    std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) const;
    // The wait the worker keeps before attempt `attempt` in a row: the platform's delay, but never
    // under the growing wait of a platform that keeps failing (4 s, 5 s, … 30 s from attempt 2 on),
    // as a server that sets its interval to 1 s would otherwise be asked every second.
    std::chrono::milliseconds retry_delay(std::uint32_t attempt) const;
};

}  // namespace remote_chat
