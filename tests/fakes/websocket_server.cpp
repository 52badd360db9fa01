/*
 * Runs a small WebSocket server with one accepting thread and one worker thread per connection.
 * Each worker reads the upgrade request, refuses it or answers 101, then decodes client frames,
 * records them and calls the message handler. Test threads push frames through a Peer, whose
 * write_mutex keeps writes from mixing. mutex_ guards the settings, records, peers and
 * descriptors, and cv_ wakes the waiting test. A thread may take mutex_ while holding a
 * write_mutex, never the reverse. Descriptors are closed only in stop(), after the threads using
 * them have been joined.
 */
#include "fakes/websocket_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/http_wire.hpp"
#include "fakes/loopback_listener.hpp"
#include "util/base64.hpp"

namespace fakes {

// Shared between the worker and any thread that is pushing, so it outlives the lookup in peers_.
// `closed` is read and set under write_mutex, and once set no more frames are written to fd.
struct WebSocketServer::Peer {
    int fd = -1;
    std::mutex write_mutex;
    bool closed = false;

    bool write_frame(std::uint8_t opcode, const std::string& payload, bool fin) {
        std::string frame;
        frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
        const std::size_t n = payload.size();
        // The length takes 1, 3 or 9 bytes, high byte first: 5 is written as 5, 300 as 126, 1, 44,
        // and 70000 as 127 followed by eight bytes. The mask bit stays clear, since a server sends
        // its frames unmasked.
        if (n < 126) {
            frame.push_back(static_cast<char>(n));
        } else if (n <= 0xFFFF) {
            frame.push_back(126);
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xFF));
        } else {
            frame.push_back(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<char>((n >> shift) & 0xFF));
        }
        frame += payload;
        return write_raw(frame);
    }

    // The handshake answer and frames share the lock, so a frame pushed early waits for the 101.
    bool write_raw(const std::string& bytes) {
        std::lock_guard lock(write_mutex);
        if (closed) return false;
        return wire::write_all(fd, bytes);
    }
};

namespace {

// Computes the Sec-WebSocket-Accept value, the base64 form of the SHA-1 digest of the key with the
// protocol's fixed suffix. The client computes the same and rejects the connection if they differ.
std::string accept_key(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    return util::base64_encode(std::string(reinterpret_cast<char*>(digest), size));
}

// Reads exactly `n` bytes, using `pending` first. False when the peer went away.
bool read_exact(int fd, std::string& pending, std::size_t n, std::string& out) {
    char tmp[8192];
    while (pending.size() < n) {
        ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
        if (got <= 0) return false;
        pending.append(tmp, static_cast<std::size_t>(got));
    }
    // Surplus bytes stay in `pending`, since one recv may deliver the end of one frame and the
    // start of the next.
    out = pending.substr(0, n);
    pending.erase(0, n);
    return true;
}

}  // namespace

std::string WsUpgradeRequest::header(const std::string& name) const {
    return wire::header_value(headers, name);
}

WebSocketServer::WebSocketServer() {
    auto listener = loopback::listen_on_loopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    // Started last, because the thread uses listen_fd_ at once and also members declared after
    // acceptor_, such as mutex_.
    acceptor_ = std::thread([this] { accept_loop(); });
}

WebSocketServer::~WebSocketServer() {
    stop();
}

std::string WebSocketServer::url(const std::string& target) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + target;
}

void WebSocketServer::refuse_upgrades(int status, std::string body) {
    std::lock_guard lock(mutex_);
    refuse_status_ = status;
    refuse_body_ = std::move(body);
}

// Looked at once, when a connection's worker starts; silent connections appear in neither
// upgrades() nor connection_count().
void WebSocketServer::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void WebSocketServer::set_unresponsive(bool unresponsive) {
    std::lock_guard lock(mutex_);
    unresponsive_ = unresponsive;
}

void WebSocketServer::hold_upgrades(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    upgrade_delay_ = delay;
}

void WebSocketServer::on_message(MessageHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<WsUpgradeRequest> WebSocketServer::upgrades() const {
    std::lock_guard lock(mutex_);
    return upgrades_;
}

std::vector<WsReceived> WebSocketServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t WebSocketServer::connection_count() const {
    std::lock_guard lock(mutex_);
    // Entries are not removed from peers_ when a connection ends, so this counts ended ones too
    // and connection numbers are not reused.
    return peers_.size();
}

bool WebSocketServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting and after each wake-up, so connections that came
    // earlier count; on a timeout the result is its final value.
    return cv_.wait_for(lock, timeout, [&] { return peers_.size() >= n; });
}

bool WebSocketServer::wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool WebSocketServer::wait_until(const std::function<bool(const std::vector<WsReceived>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

std::shared_ptr<WebSocketServer::Peer> WebSocketServer::peer(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    if (peers_.empty()) return nullptr;
    // Numbers ascend, so the last map entry is the latest upgrade, even if that connection has
    // since closed.
    if (connection == 0) return peers_.rbegin()->second;
    auto it = peers_.find(connection);
    return it == peers_.end() ? nullptr : it->second;
}

bool WebSocketServer::send_text(const std::string& text, std::size_t connection) {
    return send_frame(0x1, text, true, connection);
}

bool WebSocketServer::send_binary(const std::string& bytes, std::size_t connection) {
    return send_frame(0x2, bytes, true, connection);
}

bool WebSocketServer::send_ping(const std::string& payload, std::size_t connection) {
    return send_frame(0x9, payload, true, connection);
}

bool WebSocketServer::send_close(std::uint16_t code, const std::string& reason, std::size_t connection) {
    std::string payload;
    // The code goes first, high byte before low: 1000 becomes 0x03 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason;
    return send_frame(0x8, payload, true, connection);
}

// A fragmented text is sent as opcode 0x1 with fin false, then 0x0 for each further piece, with
// fin true on the last.
bool WebSocketServer::send_frame(std::uint8_t opcode, const std::string& payload, bool fin,
                                 std::size_t connection) {
    auto p = peer(connection);
    return p && p->write_frame(opcode, payload, fin);
}

bool WebSocketServer::send_raw(const std::string& bytes, std::size_t connection) {
    auto p = peer(connection);
    return p && p->write_raw(bytes);
}

bool WebSocketServer::drop(std::size_t connection) {
    auto p = peer(connection);
    if (!p) return false;
    std::lock_guard lock(p->write_mutex);
    if (p->closed) return false;
    // Shutdown without close wakes the worker's recv, which ends its loop, while the descriptor
    // number stays reserved until stop().
    p->closed = true;
    ::shutdown(p->fd, SHUT_RDWR);
    return true;
}

void WebSocketServer::record(WsReceived message) {
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(message));
    }
    cv_.notify_all();
}

void WebSocketServer::stop() {
    std::vector<std::thread> workers;
    {
        // Setting the flag under the lock means the acceptor adds no more workers or descriptors
        // afterwards. The shutdowns wake workers blocked in recv. The threads are moved out so
        // they can be joined without the lock, which they may need in order to finish.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // The acceptor must be done before its listening descriptor is closed, as it may still be
    // polling it.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers) t.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::close(fd);
    open_fds_.clear();
}

void WebSocketServer::accept_loop() {
    loopback::accept_until_stopped(listen_fd_, mutex_, stopping_, [this](int fd) {
        // Runs with mutex_ already held by accept_until_stopped, so locking here would deadlock.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    });
}

void WebSocketServer::serve(int fd) {
    {
        std::unique_lock lock(mutex_);
        if (silent_) {
            // Hold the connection until the client or stop() ends it.
            lock.unlock();
            char tmp[1024];
            while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
            }
            return;
        }
    }
    // A client may send frames right behind its head; those bytes land in `pending` and are
    // decoded first.
    std::string head, pending;
    if (!wire::read_head(fd, head, pending)) return;
    wire::RequestHead parsed;
    if (!wire::parse_head(head, parsed)) return;
    WsUpgradeRequest request;
    request.target = parsed.target;
    request.headers = parsed.headers;
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? "" : request.target.substr(q + 1);

    int refuse = 0;
    std::string refuse_body;
    std::size_t id = 0;
    auto self = std::make_shared<Peer>();
    self->fd = fd;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        // Recorded before the decision and the delay, so refused and held upgrades are visible to
        // the test as well.
        upgrades_.push_back(request);
        refuse = refuse_status_;
        refuse_body = refuse_body_;
        // The settings are copied so that the sleep happens without the lock; changes made during
        // the delay do not affect this upgrade.
        delay = upgrade_delay_;
    }
    cv_.notify_all();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const std::string key = request.header("sec-websocket-key");
    // A configured refusal wins; otherwise a missing key or a wrong Upgrade header gives 400.
    if (refuse == 0 && (key.empty() || wire::lower(request.header("upgrade")) != "websocket")) refuse = 400;
    if (refuse != 0) {
        wire::write_all(fd, "HTTP/1.1 " + std::to_string(refuse) +
                                " Refused\r\nContent-Length: " + std::to_string(refuse_body.size()) +
                                "\r\nConnection: close\r\n\r\n" + refuse_body);
        ::shutdown(fd, SHUT_WR);
        return;
    }
    // Registered before the 101 goes out, so a test can push the moment its client is connected;
    // the write lock held across both makes such a push wait for the 101.
    std::unique_lock hold(self->write_mutex);
    {
        std::lock_guard lock(mutex_);
        id = peers_.size() + 1;
        peers_[id] = self;
    }
    cv_.notify_all();
    // Written directly, because write_raw would lock the write_mutex this thread already holds.
    wire::write_all(fd,
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                        accept_key(key) + "\r\n\r\n");
    hold.unlock();

    // Frames from the client: masked, possibly fragmented.
    std::string message;
    // Continuation frames carry opcode 0, so the type from the first frame is remembered here.
    std::uint8_t message_opcode = 0;
    for (;;) {
        std::string bytes;
        if (!read_exact(fd, pending, 2, bytes)) break;
        const bool fin = (bytes[0] & 0x80) != 0;
        const std::uint8_t opcode = bytes[0] & 0x0F;
        const bool masked = (bytes[1] & 0x80) != 0;
        std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
        // 126 and 127 announce a longer length in the next 2 or 8 bytes: 0x01 0x2C reads as 300.
        // The unsigned cast keeps bytes above 0x7F from being sign-extended.
        if (length == 126 || length == 127) {
            const std::size_t extra = length == 126 ? 2 : 8;
            if (!read_exact(fd, pending, extra, bytes)) break;
            length = 0;
            for (char c : bytes) length = (length << 8) | static_cast<unsigned char>(c);
        }
        std::string mask(4, '\0');
        if (masked && !read_exact(fd, pending, 4, mask)) break;
        std::string payload;
        if (!read_exact(fd, pending, static_cast<std::size_t>(length), payload)) break;
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

        if (opcode == 0x8) {
            WsReceived close{.connection = id, .kind = WsReceived::Kind::Close};
            // A close without a code is recorded with close_code 0 and no reason. The reply
            // repeats only the code, not the reason.
            if (payload.size() >= 2) {
                close.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                              static_cast<unsigned char>(payload[1]));
                close.data = payload.substr(2);
            }
            record(close);
            self->write_frame(0x8, payload.substr(0, 2), true);
            break;
        }
        if (opcode == 0x9) {
            record(WsReceived{.connection = id, .kind = WsReceived::Kind::Ping, .data = payload});
            bool answer = false;
            {
                std::lock_guard lock(mutex_);
                answer = !unresponsive_;
            }
            if (answer) self->write_frame(0xA, payload, true);
            // Control frames may arrive between the fragments of a message, so the partial message
            // is left untouched.
            continue;
        }
        if (opcode == 0xA) {
            record(WsReceived{.connection = id, .kind = WsReceived::Kind::Pong, .data = payload});
            continue;
        }
        if (opcode != 0x0) {
            message_opcode = opcode;
            message.clear();
        }
        message += payload;
        // "Hel" with opcode 0x1 and no FIN, then "lo" with opcode 0x0 and FIN, is recorded as one
        // Text message "Hello".
        if (!fin) continue;
        WsReceived received{.connection = id,
                            .kind = message_opcode == 0x1 ? WsReceived::Kind::Text : WsReceived::Kind::Binary,
                            .data = std::move(message)};
        message.clear();
        record(received);
        // The handler is copied and then called without the lock, so it can send frames or read
        // the records. It must not call stop(), which would join the thread it runs on.
        MessageHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(*this, received);
    }
    // Marks the peer closed so later pushes return false; skipped when drop() has already done it.
    std::lock_guard lock(self->write_mutex);
    if (!self->closed) {
        self->closed = true;
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace fakes
