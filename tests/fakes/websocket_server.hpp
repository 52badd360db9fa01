#pragma once
// A WebSocket server on 127.0.0.1 (ephemeral port) for tests, written against RFC 6455 directly:
// it records every upgrade request and every frame a client sends, and the test pushes text and
// binary messages, pings, raw bytes, a close or a dropped connection to a client. It can refuse
// the upgrade with an HTTP status or accept the TCP connection and then stay silent. Pings from a
// client are answered with a pong and a client's close with a close, as a real server does.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

struct WsUpgradeRequest {
    std::string target;  // path with query, as sent
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct WsReceived {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    std::size_t connection = 0;  // 1 for the first upgraded connection
    Kind kind = Kind::Text;
    std::string data{};  // payload (a close: the reason)
    std::uint16_t close_code = 0;
};

class WebSocketServer {
  public:
    WebSocketServer();
    ~WebSocketServer();  // stop()
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& target = "/ws") const;  // "ws://127.0.0.1:<port><target>"

    // Answers every following upgrade with this status and body instead of 101 (0: accept again).
    void refuse_upgrades(int status, std::string body = "");
    // Accepts following TCP connections and never reads or answers anything on them.
    void set_silent(bool silent);
    // While set, upgraded connections keep reading and recording what a client sends but answer
    // nothing (no pong to a ping): a peer that has gone quiet behind a connection still open.
    void set_unresponsive(bool unresponsive);
    // Waits this long after reading each following upgrade request before answering it.
    void hold_upgrades(std::chrono::milliseconds delay);
    // Called on the connection's thread for each text or binary message, after it is recorded.
    using MessageHandler = std::function<void(WebSocketServer& server, const WsReceived& message)>;
    void on_message(MessageHandler handler);

    std::vector<WsUpgradeRequest> upgrades() const;
    std::vector<WsReceived> received() const;
    std::size_t connection_count() const;  // upgraded connections so far
    bool wait_for_connections(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_received(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `pred` holds for the recorded messages. `pred` runs under the server's lock: it
    // reads only the messages it is given and never calls back into the server.
    bool wait_until(const std::function<bool(const std::vector<WsReceived>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // To one upgraded connection (0: the latest). False when it is gone.
    bool send_text(const std::string& text, std::size_t connection = 0);
    bool send_binary(const std::string& bytes, std::size_t connection = 0);
    bool send_ping(const std::string& payload, std::size_t connection = 0);
    bool send_close(std::uint16_t code, const std::string& reason = "", std::size_t connection = 0);
    // A frame built by hand: opcode, payload, FIN bit (for fragmented messages).
    bool send_frame(std::uint8_t opcode, const std::string& payload, bool fin, std::size_t connection = 0);
    // Bytes written as they are (a frame split over several writes, for instance).
    bool send_raw(const std::string& bytes, std::size_t connection = 0);
    // Closes the TCP connection without a close frame.
    bool drop(std::size_t connection = 0);

    void stop();

  private:
    struct Peer;
    void accept_loop();
    void serve(int fd);
    std::shared_ptr<Peer> peer(std::size_t connection) const;
    void record(WsReceived message);

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int refuse_status_ = 0;
    std::string refuse_body_;
    bool silent_ = false;
    bool unresponsive_ = false;
    std::chrono::milliseconds upgrade_delay_{0};
    bool stopping_ = false;
    MessageHandler handler_;
    std::vector<WsUpgradeRequest> upgrades_;
    std::vector<WsReceived> received_;
    std::map<std::size_t, std::shared_ptr<Peer>> peers_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
};

}  // namespace fakes
