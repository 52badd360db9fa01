#pragma once
// The Feishu long-connection frame and what the connection does with frames: the binary codec,
// header look-ups, the ping and acknowledgement frames it writes, and the reassembly of event
// payloads split over several frames. The codec writes the peer's required fields (seq id, log
// id, service, method, and each header's key and value) even when zero or empty, and the optional
// ones only when not empty; reading accepts any field missing. Pure computation; no locks.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace remote_chat::protocol {

struct WsHeader {
    std::string key;
    std::string value;
};

struct WsFrame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = 0;  // 0 control, 1 data
    std::vector<WsHeader> headers{};
    std::string payload_encoding{};
    std::string payload_type{};
    std::string payload{};
    std::string log_id_new{};
};

std::string encode_frame(const WsFrame& frame);
// Errors begin "failed to decode Protobuf message: ", then the failing field's path
// (WsFrame.payload_type) when the failure lies in a field, then the reason.
util::Result<WsFrame> decode_frame(std::string_view bytes);

std::optional<std::string> header_value(const std::vector<WsHeader>& headers, std::string_view key);
// The first header of that key as a signed decimal ("+5", "-5"); `fallback` when absent or not one.
std::int64_t header_value_i64(const std::vector<WsHeader>& headers, std::string_view key,
                              std::int64_t fallback);

WsFrame build_ping_frame(std::int32_t service_id);
// The received frame with "biz_rt" = elapsed_ms added and the payload
// {"code":<code>,"data":null,"headers":null}.
WsFrame build_ack_frame(const WsFrame& frame, unsigned __int128 elapsed_ms, std::uint16_t code);

// Parts of split payloads, per connection. Bounded: at most 64 MiB of parts (the oldest entries go
// first) and at most 1000 parts a payload.
struct PendingPayloads {
    struct Entry {
        std::vector<std::optional<std::string>> slots;
        std::chrono::steady_clock::time_point created;
        std::size_t bytes = 0;
    };
    std::map<std::string, Entry> entries;
    std::size_t total_bytes = 0;
};

inline constexpr std::int64_t kMaxPayloadParts = 1000;
inline constexpr std::size_t kMaxPendingBytes = 64 * 1024 * 1024;

// The complete payload this frame belongs to, or nothing while parts are missing (or the part
// cannot be placed). Entries 30 s old or older are dropped first.
std::optional<std::string> collect_frame_payload(
    const WsFrame& frame, PendingPayloads& pending,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace remote_chat::protocol
