// The WebSocket client on Boost.Beast (the one translation unit that includes Beast). Each
// connection owns an io_context run by its own thread; the stream is touched only on that thread.
// The caller's blocking calls post work there and wait: a handshake for its result (or the
// deadline, or the stop watch), receive() for the queue that the read loop fills, each send for
// its frame to be written. Outgoing frames go through one queue so that only one write is ever
// outstanding on the stream.
#include "network/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "util/url.hpp"

namespace network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Named, not anonymous: WebSocket::Impl, a class of the header, holds these types.
namespace websocket_detail {

// What a received close code means, by RFC 6455 section 7.4 and the IANA registry: Beast takes
// 1014 (bad gateway) for a protocol error and accepts codes from 5000 up, which no endpoint may
// send.
bool close_code_beast_refuses_but_valid(std::uint16_t code) {
    return code == 1014;
}
bool close_code_beast_accepts_but_invalid(std::uint16_t code) {
    return code >= 5000;
}

// The layer under the WebSocket stream that reads the peer's close code before Beast does and
// rewrites the two cases where Beast and the RFC differ: a valid 1014 reaches Beast as 1000 (it is
// answered as a normal close and reported as 1014), an invalid code from 5000 up as 1005, which
// Beast refuses with 1002 instead of echoing it. Everything else passes through untouched. It
// follows the byte stream (the upgrade answer, then the frames; server frames are unmasked) and,
// when a close code is split between two reads, holds its first byte back until the second has
// come.
template <class Next>
class CloseCodeLayer {
  public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit CloseCodeLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // The code of the peer's close frame as it was sent, once one has passed.
    std::optional<std::uint16_t> received_close_code() const { return received_close_code_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // Beast reads into one flat buffer; the first piece of the sequence is all that is used.
        const asio::mutable_buffer out = *asio::buffer_sequence_begin(buffers);
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
            [this, out, offset = std::size_t{0}, started = false](auto& self, beast::error_code ec = {},
                                                                  std::size_t n = 0) mutable {
                char* data = static_cast<char*>(out.data());
                if (!started) {
                    started = true;
                    if (held_ && out.size() > 0) {
                        data[0] = *held_;
                        held_.reset();
                        offset = 1;
                        // No room for the second byte: the code passes unread.
                        if (out.size() == 1) code_seen_ = true;
                    }
                    next_.async_read_some(asio::buffer(data + offset, out.size() - offset), std::move(self));
                    return;
                }
                const std::size_t total = offset + n;
                self.complete(ec, total == 0 ? 0 : scan(data, total));
            },
            token, next_);
    }

  private:
    // Follows the frames over `data`, rewriting close codes; answers how many bytes to hand on
    // (one fewer when the last byte is the first half of a close code).
    std::size_t scan(char* data, std::size_t size) {
        std::size_t i = 0;
        while (i < size) {
            const auto byte = static_cast<unsigned char>(data[i]);
            switch (state_) {
                case State::UpgradeAnswer:
                    // The HTTP answer to the upgrade comes first; frames start after its blank line.
                    head_matched_ = byte == "\r\n\r\n"[head_matched_] ? head_matched_ + 1 : (byte == '\r' ? 1 : 0);
                    if (head_matched_ == 4) state_ = State::First;
                    ++i;
                    break;
                case State::First:
                    opcode_ = byte & 0x0F;
                    state_ = State::Length;
                    ++i;
                    break;
                case State::Length:
                    masked_ = (byte & 0x80) != 0;
                    length_ = byte & 0x7F;
                    if (length_ == 126 || length_ == 127) {
                        pending_ = length_ == 126 ? 2 : 8;
                        length_ = 0;
                        state_ = State::ExtendedLength;
                    } else {
                        start_payload();
                    }
                    ++i;
                    break;
                case State::ExtendedLength:
                    length_ = (length_ << 8) | byte;
                    ++i;
                    if (--pending_ == 0) start_payload();
                    break;
                case State::Mask:
                    ++i;
                    if (--pending_ == 0) begin_body();
                    break;
                case State::Payload: {
                    if (opcode_ == 0x8 && !masked_ && position_ == 0 && length_ >= 2 && !code_seen_) {
                        if (i + 1 >= size) {
                            held_ = data[i];
                            return i;
                        }
                        const auto code = static_cast<std::uint16_t>(
                            (byte << 8) | static_cast<unsigned char>(data[i + 1]));
                        received_close_code_ = code;
                        code_seen_ = true;
                        std::optional<std::uint16_t> replaced;
                        if (close_code_beast_refuses_but_valid(code)) replaced = 1000;
                        if (close_code_beast_accepts_but_invalid(code)) replaced = 1005;
                        if (replaced) {
                            data[i] = static_cast<char>(*replaced >> 8);
                            data[i + 1] = static_cast<char>(*replaced & 0xFF);
                        }
                    }
                    const std::uint64_t step = std::min<std::uint64_t>(length_ - position_, size - i);
                    position_ += step;
                    i += static_cast<std::size_t>(step);
                    if (position_ == length_) state_ = State::First;
                    break;
                }
            }
        }
        return size;
    }
    void start_payload() {
        if (masked_) {
            pending_ = 4;
            state_ = State::Mask;
        } else {
            begin_body();
        }
    }
    void begin_body() {
        position_ = 0;
        code_seen_ = false;
        state_ = length_ == 0 ? State::First : State::Payload;
    }

    Next next_;
    enum class State { UpgradeAnswer, First, Length, ExtendedLength, Mask, Payload } state_ = State::UpgradeAnswer;
    unsigned head_matched_ = 0;  // bytes of "\r\n\r\n" matched at the end of the upgrade answer
    unsigned opcode_ = 0;
    bool masked_ = false;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
    unsigned pending_ = 0;
    bool code_seen_ = false;  // the current frame's close code was looked at
    std::optional<char> held_;
    std::optional<std::uint16_t> received_close_code_;
};

// The closing handshake's end goes to the layer below, as Beast does for its own streams.
template <class Next>
void teardown(beast::role_type role, CloseCodeLayer<Next>& layer, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, layer.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, CloseCodeLayer<Next>& layer, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

using PlainStream = websocket::stream<CloseCodeLayer<beast::tcp_stream>>;
using TlsStream = websocket::stream<CloseCodeLayer<beast::ssl_stream<beast::tcp_stream>>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
    bool tls = false;
    std::string host;         // for the name look-up and TLS: without IPv6 brackets
    std::string host_header;  // "host" or "host:port" when the port is not the default
    std::string port;
    std::string path_and_query;
};

util::Result<Target> parse_target(const std::string& text) {
    auto url = util::url::parse(text);
    if (!url || !url->host || url->host->empty()) return util::err("WebSocket 地址格式无效");
    if (url->scheme != "ws" && url->scheme != "wss")
        return util::err("WebSocket 地址必须以 ws:// 或 wss:// 开头");
    Target t;
    t.tls = url->scheme == "wss";
    t.host = *url->host;
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    const std::uint16_t port = url->port.value_or(t.tls ? 443 : 80);
    t.port = std::to_string(port);
    t.host_header = url->port ? *url->host + ":" + t.port : *url->host;
    t.path_and_query = url->path.empty() ? "/" : url->path;
    if (url->query) t.path_and_query += "?" + *url->query;
    return t;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " 秒";
    return std::to_string(d.count()) + " 毫秒";
}

bool is_end_of_stream(const beast::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == ssl::error::stream_truncated || ec == websocket::error::closed;
}

struct Outgoing {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data{};
    std::uint16_t code = 1000;
    std::shared_ptr<std::promise<util::Status>> done{};
};

}  // namespace websocket_detail
using namespace websocket_detail;

struct WebSocket::Impl {
    explicit Impl(WebSocketOptions opts) : options(std::move(opts)) {}

    WebSocketOptions options;
    std::string display_url;
    Target target;

    // Declared before the streams: destroyed after them.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    ssl::context tls_context{ssl::context::tls_client};
    std::optional<tcp::resolver> resolver;
    // Set by abort(), read by the handshake between its steps; both run on the I/O thread. An abort
    // that falls between two steps cancels nothing, so the next step must see it, or the handshake
    // would go on to a server that never answers, with no limit of its own.
    bool aborted = false;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    std::thread thread;

    // Shared with the calling threads.
    // Guards handshake_result, events, terminal and open; changed waits on it.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<util::Status> handshake_result;
    std::deque<WebSocketEvent> events;
    std::optional<WebSocketEvent> terminal;  // Closed or Error, once reached
    bool open = false;
    std::atomic<std::chrono::steady_clock::rep> last_frame{0};  // steady_clock ticks

    void note_frame() {
        last_frame.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // I/O thread only.
    std::deque<Outgoing> outgoing;
    bool writing = false;
    bool closing = false;  // our close frame is queued: the read's end is the closing handshake

    template <class F>
    decltype(auto) with_stream(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
    }

    // Strips query values of the connection's URL from a text (a peer may echo them back).
    std::string clean(std::string text) const {
        return util::url::redact_query_values_in(util::url::redact_query_values_in(text, options.url),
                                                 display_url);
    }

    void push(WebSocketEvent event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }

    void finish(WebSocketEvent event) {
        {
            std::lock_guard lock(mutex);
            open = false;
            if (!terminal) terminal = std::move(event);
        }
        changed.notify_all();
    }

    // Closes the socket under every pending operation; they complete with an error.
    void abort() {
        asio::post(io, [this] {
            aborted = true;
            if (resolver) resolver->cancel();
            with_stream([](auto& ws) {
                beast::error_code ignored;
                auto& layer = beast::get_lowest_layer(ws);
                layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
                layer.cancel();
                layer.close();
            });
        });
    }

    template <class Stream>
    asio::awaitable<util::Status> handshake(Stream& ws, WebSocketHandshakeInfo& info) {
        auto& socket_layer = beast::get_lowest_layer(ws);

        // Find the host and reach it.
        resolver.emplace(io);
        auto [resolve_error, endpoints] = co_await resolver->async_resolve(target.host, target.port, kTuple);
        if (resolve_error)
            co_return util::err("无法解析主机 " + target.host + ": " + resolve_error.message());
        if (aborted) co_return util::err("已停止");
        auto [connect_error, endpoint] = co_await socket_layer.async_connect(endpoints, kTuple);
        (void)endpoint;
        if (connect_error)
            co_return util::err("连接 " + target.host_header + " 失败: " + connect_error.message());
        if (aborted) co_return util::err("已停止");

        // TLS with the host's name (SNI and certificate check) for wss://.
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::error_code ignored;
            const bool is_ip = !asio::ip::make_address(target.host, ignored).is_unspecified() && !ignored;
            auto& tls_layer = ws.next_layer().next_layer();
            if (!is_ip) SSL_set_tlsext_host_name(tls_layer.native_handle(), target.host.c_str());
            tls_layer.set_verify_mode(ssl::verify_peer);
            tls_layer.set_verify_callback(ssl::host_name_verification(target.host));
            auto [tls_error] = co_await tls_layer.async_handshake(ssl::stream_base::client, kTuple);
            if (tls_error) co_return util::err("TLS 握手失败: " + tls_error.message());
            if (aborted) co_return util::err("已停止");
        }

        // The upgrade, with the caller's headers. The time limits are ours (connect() and close()
        // abandon the stream at their deadline): a timer of Beast's own would outlive the stream's
        // use and hold the I/O thread until it fired.
        socket_layer.expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = websocket::stream_base::none();
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws.set_option(limits);
        ws.read_message_max(options.max_message_bytes);
        ws.auto_fragment(false);
        ws.set_option(
            websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
                req.set(beast::http::field::user_agent, "vexalo");
                for (const auto& [name, value] : headers) req.set(name, value);
            }));
        websocket::response_type response;
        auto [upgrade_error] =
            co_await ws.async_handshake(response, target.host_header, target.path_and_query, kTuple);
        info.http_status = static_cast<int>(response.result_int());
        for (const auto& field : response)
            info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        info.body = response.body();
        if (upgrade_error == websocket::error::upgrade_declined)
            co_return util::err("服务器拒绝 WebSocket 升级：HTTP " + std::to_string(info.http_status));
        if (upgrade_error) co_return util::err("WebSocket 升级失败: " + upgrade_error.message());

        // Received pings are answered by the stream itself; report them (and pongs) when asked.
        note_frame();
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            note_frame();
            if (!options.report_control_frames || kind == websocket::frame_type::close) return;
            push(WebSocketEvent{.kind = kind == websocket::frame_type::ping ? WebSocketEvent::Kind::Ping
                                                                            : WebSocketEvent::Kind::Pong,
                                .data = std::string(payload)});
        });
        co_return util::Status{};
    }

    template <class Stream>
    asio::awaitable<void> read_loop(Stream& ws) {
        for (;;) {
            // One whole message at a time, up to the size limit.
            buffer.clear();
            auto [error, size] = co_await ws.async_read(buffer, kTuple);
            (void)size;
            if (!error) note_frame();
            if (error) {
                if (is_end_of_stream(error) || (closing && error == asio::error::operation_aborted)) {
                    const auto& reason = ws.reason();
                    // The code as the peer sent it (the layer below may have shown Beast another).
                    const std::uint16_t code = ws.next_layer().received_close_code().value_or(
                        static_cast<std::uint16_t>(reason.code));
                    finish(WebSocketEvent{.kind = WebSocketEvent::Kind::Closed,
                                          .data = clean(std::string(reason.reason.c_str())),
                                          .close_code = code});
                } else if (error == websocket::error::message_too_big) {
                    finish(WebSocketEvent{
                        .kind = WebSocketEvent::Kind::Error,
                        .data = "收到的消息超过 " + std::to_string(options.max_message_bytes) + " 字节上限"});
                } else if (error == asio::error::operation_aborted) {
                    finish(WebSocketEvent{.kind = WebSocketEvent::Kind::Error, .data = "连接已中断"});
                } else {
                    finish(
                        WebSocketEvent{.kind = WebSocketEvent::Kind::Error, .data = clean(error.message())});
                }
                co_return;
            }
            push(WebSocketEvent{
                .kind = ws.got_text() ? WebSocketEvent::Kind::Text : WebSocketEvent::Kind::Binary,
                .data = beast::buffers_to_string(buffer.data())});
        }
    }

    template <class Stream>
    asio::awaitable<void> write_loop(Stream& ws) {
        while (!outgoing.empty()) {
            Outgoing item = std::move(outgoing.front());
            outgoing.pop_front();
            beast::error_code error;
            switch (item.kind) {
                case Outgoing::Kind::Text:
                case Outgoing::Kind::Binary: {
                    ws.text(item.kind == Outgoing::Kind::Text);
                    auto [e, n] = co_await ws.async_write(asio::buffer(item.data), kTuple);
                    (void)n;
                    error = e;
                    break;
                }
                case Outgoing::Kind::Ping:
                case Outgoing::Kind::Pong: {
                    websocket::ping_data payload(item.data.data(), item.data.size());
                    if (item.kind == Outgoing::Kind::Ping) {
                        auto [e] = co_await ws.async_ping(payload, kTuple);
                        error = e;
                    } else {
                        auto [e] = co_await ws.async_pong(payload, kTuple);
                        error = e;
                    }
                    break;
                }
                case Outgoing::Kind::Close: {
                    auto [e] = co_await ws.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(item.code), item.data),
                        kTuple);
                    error = e;
                    break;
                }
            }
            if (error) {
                item.done->set_value(util::err(clean(error.message())));
            } else {
                item.done->set_value(util::Status{});
            }
        }
        writing = false;
    }

    util::Status submit(Outgoing item, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        if ((item.kind == Outgoing::Kind::Ping || item.kind == Outgoing::Kind::Pong) &&
            item.data.size() > 125)
            return util::err("控制帧内容超过 125 字节");
        if (item.kind == Outgoing::Kind::Close && item.data.size() > 123)
            return util::err("关闭原因超过 123 字节");
        auto done = std::make_shared<std::promise<util::Status>>();
        auto result = done->get_future();
        item.done = done;
        asio::post(io, [this, item = std::move(item)]() mutable {
            {
                std::lock_guard lock(mutex);
                if (!open) {
                    item.done->set_value(util::err("连接已关闭"));
                    return;
                }
            }
            if (item.kind == Outgoing::Kind::Close) closing = true;
            outgoing.push_back(std::move(item));
            if (writing) return;
            writing = true;
            with_stream([this](auto& ws) { asio::co_spawn(io, write_loop(ws), asio::detached); });
        });
        if (limit && result.wait_for(*limit) == std::future_status::timeout) {
            abort();
            result.wait();
            return util::err("等待对方关闭超时（" + duration_text(*limit) + "）");
        }
        return result.get();
    }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
    impl_->abort();
    impl_->work.reset();
    if (impl_->thread.joinable()) impl_->thread.join();
}

util::Result<std::unique_ptr<WebSocket>> WebSocket::connect(const WebSocketOptions& options,
                                                            const util::StopReceiver* stop,
                                                            WebSocketHandshakeInfo* info) {
    auto target = VX_TRY(parse_target(options.url));
    auto impl = std::make_unique<Impl>(options);
    impl->display_url = util::url::redact_query(options.url);
    impl->target = std::move(target);
    if (impl->target.tls) {
        impl->tls_context.set_default_verify_paths();
        impl->tls = std::make_unique<TlsStream>(impl->io, impl->tls_context);
    } else {
        impl->plain = std::make_unique<PlainStream>(impl->io);
    }
    // The socket owns the thread from here: a failure below joins it through the destructor.
    std::unique_ptr<WebSocket> socket(new WebSocket(std::move(impl)));
    Impl& s = *socket->impl_;
    s.thread = std::thread([&s] { s.io.run(); });

    auto handshake_info = std::make_shared<WebSocketHandshakeInfo>();
    asio::co_spawn(
        s.io,
        [&s, handshake_info]() -> asio::awaitable<void> {
            // (No co_await inside ?: — g++ 12 miscompiles that.)
            util::Status result;
            if (s.tls) {
                result = co_await s.handshake(*s.tls, *handshake_info);
            } else {
                result = co_await s.handshake(*s.plain, *handshake_info);
            }
            {
                std::lock_guard lock(s.mutex);
                s.handshake_result = std::move(result);
                s.open = s.handshake_result->ok();
            }
            s.changed.notify_all();
        },
        asio::detached);

    // Wait for the handshake, the deadline or the stop watch.
    util::StopSubscription wake;
    if (stop)
        wake = stop->on_change([&s] {
            std::lock_guard lock(s.mutex);
            s.changed.notify_all();
        });
    const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
    std::optional<std::string> abandoned;
    {
        std::unique_lock lock(s.mutex);
        while (!s.handshake_result) {
            if (stop && stop->should_stop()) {
                abandoned = "已停止";
                break;
            }
            if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout && !s.handshake_result) {
                abandoned = "WebSocket 握手超时（" + duration_text(options.handshake_timeout) + "）";
                break;
            }
        }
    }
    if (abandoned) {
        s.abort();
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.handshake_result.has_value(); });
        if (s.handshake_result->ok()) {
            s.open = false;
        }
    }
    if (info) *info = *handshake_info;
    if (abandoned) return util::err(*abandoned);
    if (!s.handshake_result->ok()) return util::err(s.clean(s.handshake_result->error()));

    s.with_stream([&s](auto& ws) { asio::co_spawn(s.io, s.read_loop(ws), asio::detached); });
    return socket;
}

WebSocketEvent WebSocket::receive(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  const util::StopReceiver* stop) {
    Impl& s = *impl_;
    util::StopSubscription wake;
    if (stop)
        wake = stop->on_change([&s] {
            std::lock_guard lock(s.mutex);
            s.changed.notify_all();
        });
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (stop && stop->should_stop()) return WebSocketEvent{.kind = WebSocketEvent::Kind::Stopped};
        if (!s.events.empty()) {
            WebSocketEvent event = std::move(s.events.front());
            s.events.pop_front();
            return event;
        }
        if (s.terminal) return *s.terminal;
        if (!deadline) {
            s.changed.wait(lock);
        } else if (s.changed.wait_until(lock, *deadline) == std::cv_status::timeout && s.events.empty() &&
                   !s.terminal && !(stop && stop->should_stop())) {
            return WebSocketEvent{.kind = WebSocketEvent::Kind::Timeout};
        }
    }
}

util::Status WebSocket::send_text(std::string_view text) {
    return impl_->submit(Outgoing{.kind = Outgoing::Kind::Text, .data = std::string(text)});
}
util::Status WebSocket::send_binary(std::string_view bytes) {
    return impl_->submit(Outgoing{.kind = Outgoing::Kind::Binary, .data = std::string(bytes)});
}
util::Status WebSocket::ping(std::string_view payload) {
    return impl_->submit(Outgoing{.kind = Outgoing::Kind::Ping, .data = std::string(payload)});
}
util::Status WebSocket::pong(std::string_view payload) {
    return impl_->submit(Outgoing{.kind = Outgoing::Kind::Pong, .data = std::string(payload)});
}

util::Status WebSocket::close(std::uint16_t code, std::string_view reason) {
    return impl_->submit(Outgoing{.kind = Outgoing::Kind::Close, .data = std::string(reason), .code = code},
                         impl_->options.close_timeout.value_or(impl_->options.handshake_timeout));
}

bool WebSocket::is_open() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

std::chrono::steady_clock::time_point WebSocket::last_frame_at() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(impl_->last_frame.load(std::memory_order_relaxed)));
}

const std::string& WebSocket::display_url() const {
    return impl_->display_url;
}

}  // namespace network
