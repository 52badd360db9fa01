#pragma once
// The WebSocket client: ws:// and wss:// (TLS with the system's trust store and host-name check),
// extra handshake headers, a handshake time-out, a limit on the size of one received message,
// text and binary messages, pings and pongs, and the closing handshake. Each connection runs its
// own I/O thread; the calls below block the calling thread and may come from any thread (one
// receive at a time; sends may overlap a receive). A stop watch ends a handshake or a wait at once.
// No proxy is used: the platforms and vendors are reached directly.
//
// Every error text names what failed and its cause; a URL in it has its query values replaced by
// "***", and query values of the connection's URL never appear in any text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/stop_watch.hpp"

namespace network {

struct WebSocketOptions {
    std::string url{};                                           // ws://host[:port]/path?query or wss://…
    std::vector<std::pair<std::string, std::string>> headers{};  // added to the upgrade request
    std::chrono::milliseconds handshake_timeout{15000};          // name look-up to upgrade; also close()
    std::optional<std::chrono::milliseconds> close_timeout{};    // close(); the handshake time-out when unset
    std::size_t max_message_bytes = 16 * 1024 * 1024;            // a larger message fails the read
    bool report_control_frames = false;                          // deliver received pings and pongs as events
};

// What the upgrade response said, on success and on a refused upgrade (status 0 when no HTTP
// response arrived).
struct WebSocketHandshakeInfo {
    int http_status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // of a refused upgrade
};

struct WebSocketEvent {
    enum class Kind {
        Text,     // `data` is the message
        Binary,   // `data` is the message
        Ping,     // `data` is the payload (answered automatically); only with report_control_frames
        Pong,     // `data` is the payload; only with report_control_frames
        Closed,   // the peer closed or the stream ended; `close_code`, `data` the reason
        Error,    // a read failed; `data` is the error text; the connection is unusable
        Timeout,  // the deadline of receive() passed
        Stopped,  // the stop watch asked to stop (or lost its senders)
    };
    Kind kind = Kind::Timeout;
    std::string data{};
    std::uint16_t close_code = 0;
};

class WebSocket {
  public:
    // Connects and upgrades. The error text is the cause alone ("连接 127.0.0.1:9 失败: …",
    // "服务器拒绝 WebSocket 升级：HTTP 403", "WebSocket 握手超时（15 秒）", …); the caller adds its
    // own prefix. When `stop` asks to stop meanwhile the error is "已停止". `info`, when given,
    // receives the upgrade response.
    static util::Result<std::unique_ptr<WebSocket>> connect(const WebSocketOptions& options,
                                                            const util::StopReceiver* stop = nullptr,
                                                            WebSocketHandshakeInfo* info = nullptr);

    ~WebSocket();  // drops the connection without a closing handshake (use close() for one)
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next event, in arrival order. Messages that arrive while nobody receives are queued.
    // Returns Timeout when `deadline` passes first and Stopped when `stop` asks to stop first.
    // After Closed or Error every further call returns that same event again.
    WebSocketEvent receive(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                           const util::StopReceiver* stop = nullptr);

    // Each send waits until the frame is written; the error text is the cause.
    util::Status send_text(std::string_view text);
    util::Status send_binary(std::string_view bytes);
    util::Status ping(std::string_view payload = {});
    util::Status pong(std::string_view payload = {});

    // Sends a close frame and waits (at most the handshake time-out) for the peer's answer.
    util::Status close(std::uint16_t code = 1000, std::string_view reason = {});

    // Whether the connection is still open (no close, no read or write failure yet).
    bool is_open() const;
    // When the last frame of any kind (a message, a ping, a pong, a close) arrived; the end of the
    // handshake before the first one. Whether or not anybody receives: a caller can tell a silent
    // peer from a busy caller.
    std::chrono::steady_clock::time_point last_frame_at() const;
    // The URL with its query values replaced by "***", for messages.
    const std::string& display_url() const;

    struct Impl;

  private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace network
