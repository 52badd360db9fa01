/*
 * Reads the connection settings a Feishu server sends as JSON, merges them into the running
 * configuration within fixed bounds, and works out reconnect waits from the result. A field that
 * the server leaves out keeps its current value.
 */
#include "remote_chat/ws_runtime_config.hpp"

#include <algorithm>
#include <random>

#include "remote_chat/strict_json.hpp"

namespace remote_chat {

util::Result<FeishuWsClientConfig> parse_feishu_client_config(std::string_view json) {
    auto value = VX_TRY(strict_json::parse(json));
    VX_TRY(strict_json::expect_object(value, "FeishuWsClientConfig"));
    FeishuWsClientConfig c;
    c.reconnect_count = VX_TRY(strict_json::optional_i64(value, "ReconnectCount"));
    c.reconnect_interval = VX_TRY(strict_json::optional_i64(value, "ReconnectInterval"));
    c.reconnect_nonce = VX_TRY(strict_json::optional_i64(value, "ReconnectNonce"));
    c.ping_interval = VX_TRY(strict_json::optional_i64(value, "PingInterval"));
    return c;
}

// Returns whether a stored value really changed. A config without any field returns early and
// leaves `server_config_applied` alone; one that repeats the current values sets it but returns
// false.
bool FeishuWsRuntimeConfig::update_from_server(const FeishuWsClientConfig& c) {
    if (!c.reconnect_count && !c.reconnect_interval && !c.reconnect_nonce && !c.ping_interval) return false;
    bool changed = false;
    // Compares after clamping: a ping interval of 5 becomes 10, which is no change if 10 is
    // already stored.
    auto store = [&](auto& field, auto value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    if (c.ping_interval)
        store(ping_interval, static_cast<std::uint64_t>(std::clamp<std::int64_t>(*c.ping_interval, 10, 600)));
    if (c.reconnect_interval)
        store(reconnect_interval,
              static_cast<std::uint64_t>(std::clamp<std::int64_t>(*c.reconnect_interval, 1, 600)));
    if (c.reconnect_nonce)
        store(reconnect_nonce,
              static_cast<std::uint64_t>(std::clamp<std::int64_t>(*c.reconnect_nonce, 0, 120)));
    // Any negative count is stored as -1. The cap of 10000 is applied before the cast, so the
    // value fits 32 bits.
    if (c.reconnect_count)
        store(reconnect_count,
              static_cast<std::int32_t>(
                  *c.reconnect_count < 0 ? -1 : std::min<std::int64_t>(*c.reconnect_count, 10000)));
    server_config_applied = true;
    return changed;
}

// The first attempt waits a random time below the nonce in seconds: 30 gives 0 to 29999 ms. Other
// attempts wait the fixed interval, at least 1 s.
std::chrono::milliseconds FeishuWsRuntimeConfig::reconnect_delay(std::uint32_t attempt) const {
    if (attempt == 1) {
        const std::uint64_t bound = reconnect_nonce > UINT64_MAX / 1000 ? UINT64_MAX : reconnect_nonce * 1000;
        // The distribution below needs a bound of at least 1, as 0 - 1 would wrap.
        if (bound == 0) return std::chrono::milliseconds(0);
        thread_local std::mt19937_64 random{std::random_device{}()};
        std::uniform_int_distribution<std::uint64_t> pick(0, bound - 1);
        return std::chrono::milliseconds(static_cast<std::int64_t>(pick(random)));
    }
    return std::chrono::seconds(static_cast<std::int64_t>(std::max<std::uint64_t>(reconnect_interval, 1)));
}

// From the second attempt on, the wait has a growing floor: 5 s for attempt 2, 13 s for 10, 30 s
// from 27 on. A longer server interval wins.
std::chrono::milliseconds FeishuWsRuntimeConfig::retry_delay(std::uint32_t attempt) const {
    std::chrono::milliseconds platform = reconnect_delay(attempt);
    if (attempt < 2) return platform;
    std::chrono::milliseconds failing = std::chrono::seconds(std::min<std::uint32_t>(attempt, 27) + 3);
    return std::max(platform, failing);
}

}  // namespace remote_chat
