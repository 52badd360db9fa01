// The WebSocket client against the loopback fake: messages both ways, control frames, closing
// from either side, refused and silent upgrades, the size limit, the stop watch, and secrets in
// URL queries kept out of error texts.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"
#include "network/websocket.hpp"

using network::WebSocket;
using network::WebSocketEvent;
using network::WebSocketOptions;
using Kind = WebSocketEvent::Kind;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

std::unique_ptr<WebSocket> open_socket(const WebSocketOptions& options) {
    auto socket = WebSocket::connect(options);
    EXPECT_TRUE(socket.ok()) << (socket.ok() ? "" : socket.error());
    return socket.ok() ? std::move(*socket) : nullptr;
}

WebSocketEvent next(WebSocket& socket) {
    return socket.receive(std::chrono::steady_clock::now() + kWait);
}

}  // namespace

TEST(WebSocketClient, ExchangesTextAndBinaryMessagesAndSendsTheHandshakeHeaders) {
    fakes::WebSocketServer server;
    server.on_message([](fakes::WebSocketServer& s, const fakes::WsReceived& m) {
        if (m.kind == fakes::WsReceived::Kind::Text) s.send_text("echo:" + m.data, m.connection);
    });
    auto socket =
        open_socket({.url = server.url("/ws/v1?ticket=abc&service_id=7"), .headers = {{"X-Token", "t-1"}}});
    ASSERT_TRUE(socket);

    ASSERT_TRUE(socket->send_text("你好").ok());
    auto reply = next(*socket);
    EXPECT_EQ(reply.kind, Kind::Text);
    EXPECT_EQ(reply.data, "echo:你好");

    const std::string bytes("\x00\x01\xFF\x08", 4);
    const std::string large(70000, 'x');
    ASSERT_TRUE(socket->send_binary(bytes).ok());
    ASSERT_TRUE(socket->send_binary(large).ok());
    ASSERT_TRUE(server.wait_for_received(3));
    auto received = server.received();
    EXPECT_EQ(received[1].kind, fakes::WsReceived::Kind::Binary);
    EXPECT_EQ(received[1].data, bytes);
    EXPECT_EQ(received[2].data, large);

    // Messages pushed while nobody receives wait in order, a fragmented one arrives whole.
    server.send_binary(bytes);
    server.send_frame(0x1, "fra", false);
    server.send_frame(0x0, "gment", true);
    EXPECT_EQ(next(*socket).data, bytes);
    auto fragmented = next(*socket);
    EXPECT_EQ(fragmented.kind, Kind::Text);
    EXPECT_EQ(fragmented.data, "fragment");

    auto upgrades = server.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].target, "/ws/v1?ticket=abc&service_id=7");
    EXPECT_EQ(upgrades[0].header("x-token"), "t-1");
    EXPECT_EQ(upgrades[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(socket->display_url(),
              "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/v1?ticket=***&service_id=***");
}

TEST(WebSocketClient, PingsPongsAndControlFrameReports) {
    fakes::WebSocketServer server;
    auto socket = open_socket({.url = server.url(), .report_control_frames = true});
    ASSERT_TRUE(socket);

    // Our ping is answered by the server; the server's ping is answered by the client itself.
    ASSERT_TRUE(socket->ping("p1").ok());
    auto pong = next(*socket);
    EXPECT_EQ(pong.kind, Kind::Pong);
    EXPECT_EQ(pong.data, "p1");
    server.send_ping("s1");
    auto ping = next(*socket);
    EXPECT_EQ(ping.kind, Kind::Ping);
    EXPECT_EQ(ping.data, "s1");
    ASSERT_TRUE(server.wait_until([](const auto& r) {
        for (const auto& m : r)
            if (m.kind == fakes::WsReceived::Kind::Pong && m.data == "s1") return true;
        return false;
    }));
    EXPECT_FALSE(socket->ping(std::string(126, 'x')).ok());
}

TEST(WebSocketClient, ClosingFromEitherSideAndDroppedConnections) {
    {
        // The server closes: the event carries its code and reason, and stays.
        fakes::WebSocketServer server;
        auto socket = open_socket({.url = server.url()});
        ASSERT_TRUE(socket);
        server.send_close(4001, "bye");
        auto closed = next(*socket);
        EXPECT_EQ(closed.kind, Kind::Closed);
        EXPECT_EQ(closed.close_code, 4001);
        EXPECT_EQ(closed.data, "bye");
        EXPECT_EQ(next(*socket).kind, Kind::Closed);
        EXPECT_FALSE(socket->is_open());
        EXPECT_FALSE(socket->send_text("late").ok());
    }
    {
        // We close: the server sees our code; the stream then reports closed.
        fakes::WebSocketServer server;
        auto socket = open_socket({.url = server.url()});
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->close(1000, "done").ok());
        ASSERT_TRUE(server.wait_for_received(1));
        EXPECT_EQ(server.received()[0].kind, fakes::WsReceived::Kind::Close);
        EXPECT_EQ(server.received()[0].close_code, 1000);
        EXPECT_EQ(next(*socket).kind, Kind::Closed);
    }
    {
        // The TCP connection ends without a close frame: the stream ended.
        fakes::WebSocketServer server;
        auto socket = open_socket({.url = server.url()});
        ASSERT_TRUE(socket);
        server.drop();
        EXPECT_EQ(next(*socket).kind, Kind::Closed);
    }
}

// A received close code is judged as RFC 6455 section 7.4 and the IANA registry say: a valid code
// (1014 included) closes normally and is reported as sent; an invalid one is answered with 1002,
// never echoed. The code may come split over two TCP writes.
TEST(WebSocketClient, ReceivedCloseCodesAreJudgedByTheRfc) {
    struct Case {
        std::uint16_t sent;
        bool split;
        std::uint16_t answered;  // what the server receives back
        Kind kind;               // what the client reports
    };
    const Case cases[] = {
        {1000, false, 1000, Kind::Closed}, {1014, false, 1000, Kind::Closed}, {1014, true, 1000, Kind::Closed},
        {1013, false, 1013, Kind::Closed}, {3000, false, 3000, Kind::Closed}, {4999, true, 4999, Kind::Closed},
        {5000, false, 1002, Kind::Error},  {5000, true, 1002, Kind::Error},   {65535, false, 1002, Kind::Error},
        {1004, false, 1002, Kind::Error},  {1015, false, 1002, Kind::Error},  {2999, false, 1002, Kind::Error},
        {999, false, 1002, Kind::Error},
    };
    for (const Case& c : cases) {
        fakes::WebSocketServer server;
        auto socket = open_socket({.url = server.url()});
        ASSERT_TRUE(socket);
        // A text message first, so the close frame does not start a read of its own.
        const std::string frame = std::string("\x81\x02hi\x88\x05", 6) + static_cast<char>(c.sent >> 8) +
                                  static_cast<char>(c.sent & 0xFF) + "bye";
        if (c.split) {
            const std::size_t cut = frame.size() - 4;  // after the first byte of the code
            server.send_raw(frame.substr(0, cut));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            server.send_raw(frame.substr(cut));
        } else {
            server.send_raw(frame);
        }
        EXPECT_EQ(next(*socket).data, "hi") << c.sent;
        auto end = next(*socket);
        EXPECT_EQ(end.kind, c.kind) << c.sent << " " << end.data;
        if (c.kind == Kind::Closed) {
            EXPECT_EQ(end.close_code, c.sent);
            EXPECT_EQ(end.data, "bye");
        }
        ASSERT_TRUE(server.wait_until([](const std::vector<fakes::WsReceived>& r) {
            return !r.empty() && r.back().kind == fakes::WsReceived::Kind::Close;
        })) << c.sent;
        EXPECT_EQ(server.received().back().close_code, c.answered) << c.sent;
    }
}

TEST(WebSocketClient, MessageAboveTheLimitFailsTheRead) {
    fakes::WebSocketServer server;
    auto socket = open_socket({.url = server.url(), .max_message_bytes = 1024});
    ASSERT_TRUE(socket);
    server.send_binary(std::string(1024, 'a'));
    server.send_binary(std::string(1025, 'b'));
    EXPECT_EQ(next(*socket).data.size(), 1024u);
    auto failed = next(*socket);
    EXPECT_EQ(failed.kind, Kind::Error);
    EXPECT_EQ(failed.data, "收到的消息超过 1024 字节上限");
    // The peer is told why before the connection ends.
    auto closed_with = [](const fakes::WebSocketServer& s) {
        std::uint16_t code = 0;
        s.wait_until([&](const std::vector<fakes::WsReceived>& r) {
            for (const auto& m : r)
                if (m.kind == fakes::WsReceived::Kind::Close) code = m.close_code;
            return code != 0;
        });
        return code;
    };
    EXPECT_EQ(closed_with(server), 1009);

    // The default limit is 16 MiB, also when the message comes in fragments.
    for (bool fragmented : {false, true}) {
        fakes::WebSocketServer big;
        auto at_default = open_socket({.url = big.url()});
        ASSERT_TRUE(at_default);
        const std::size_t limit = 16u * 1024 * 1024;
        if (fragmented) {
            big.send_frame(0x2, std::string(limit / 2, 'c'), false);
            big.send_frame(0x0, std::string(limit / 2 + 1, 'd'), true);
        } else {
            big.send_binary(std::string(limit + 1, 'c'));
        }
        auto over = next(*at_default);
        EXPECT_EQ(over.kind, Kind::Error);
        EXPECT_EQ(over.data, "收到的消息超过 16777216 字节上限");
        EXPECT_EQ(closed_with(big), 1009) << fragmented;
    }
}

TEST(WebSocketClient, HandshakeFailuresGiveClearTextsWithoutQueryValues) {
    fakes::WebSocketServer refusing;
    refusing.refuse_upgrades(403, "no entry");
    fakes::WebSocketServer silent;
    silent.set_silent(true);
    const std::string closed =
        "ws://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/x?access_key=SECRET1234";

    struct Case {
        std::string url;
        std::chrono::milliseconds timeout;
        std::string error_start;
    };
    const Case cases[] = {
        {refusing.url("/ws?ticket=SECRET1234"), std::chrono::seconds(5),
         "服务器拒绝 WebSocket 升级：HTTP 403"},
        {silent.url("/ws?ticket=SECRET1234"), std::chrono::milliseconds(300),
         "WebSocket 握手超时（300 毫秒）"},
        {closed, std::chrono::seconds(5), "连接 127.0.0.1:"},
        {"http://127.0.0.1:1/x", std::chrono::seconds(5), "WebSocket 地址必须以 ws:// 或 wss:// 开头"},
        {"ws://", std::chrono::seconds(5), "WebSocket 地址格式无效"},
    };
    for (const auto& c : cases) {
        network::WebSocketHandshakeInfo info;
        auto socket = WebSocket::connect({.url = c.url, .handshake_timeout = c.timeout}, nullptr, &info);
        ASSERT_FALSE(socket.ok()) << c.url;
        EXPECT_EQ(socket.error().rfind(c.error_start, 0), 0u) << socket.error();
        EXPECT_EQ(socket.error().find("SECRET1234"), std::string::npos) << socket.error();
        if (c.url == cases[0].url) {
            EXPECT_EQ(info.http_status, 403);
            EXPECT_EQ(info.body, "no entry");
        }
    }
}

TEST(WebSocketClient, StopWatchEndsHandshakeAndWaits) {
    fakes::WebSocketServer silent;
    silent.set_silent(true);
    auto [sender, receiver] = util::make_stop_watch();
    std::thread stopper([&, &s = sender] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.send(true);
    });
    auto socket =
        WebSocket::connect({.url = silent.url(), .handshake_timeout = std::chrono::seconds(60)}, &receiver);
    stopper.join();
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error(), "已停止");

    fakes::WebSocketServer server;
    auto opened = open_socket({.url = server.url()});
    ASSERT_TRUE(opened);
    // A deadline gives a time-out; a stop (or the senders going away) gives Stopped.
    EXPECT_EQ(opened->receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)).kind,
              Kind::Timeout);
    auto [sender2, receiver2] = util::make_stop_watch();
    std::thread later([s = std::move(sender2)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s = util::make_stop_watch().first;  // the only sender of receiver2 goes away
    });
    EXPECT_EQ(opened->receive(std::nullopt, &receiver2).kind, Kind::Stopped);
    later.join();
}
