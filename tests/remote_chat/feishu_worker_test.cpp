// The Feishu relay against loopback fakes of the open platform (endpoint, token, reply) and of
// the long connection: the start command, a relayed message with its reply and acknowledgement,
// duplicates, split events, failed replies kept for the next push, the allow-list, reconnects,
// and secrets kept out of every record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/crypto.hpp"
#include "home/home.hpp"
#include "config/settings.hpp"
#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"
#include "feishu_platform_fake.hpp"
#include "remote_chat/handler/feishu_worker.hpp"
#include "remote_chat/protocol/frame.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/base64.hpp"

using remote_chat::protocol::WsFrame;
using testing_rig::call;

namespace {

using feishu_rig::data_frame;
using feishu_rig::eventually;
using feishu_rig::FeishuPlatform;
using feishu_rig::log_has;
using feishu_rig::message_event;
using feishu_rig::RunningWorker;

}  // namespace

TEST(FeishuRelay, StartCommandConnectsAndPingsAtOnce) {
    FeishuPlatform fake;
    setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(32, '\x05')).c_str(), 1);
    ASSERT_TRUE(store_feishu_relay(fake, "chat", {"ou_owner"}));

    auto started = call("start_feishu_remote_relay_cmd", {{"req", app::Json::object()}});
    ASSERT_TRUE(started.ok()) << started.body;
    EXPECT_EQ(started.data()["start_result"], "started");
    EXPECT_TRUE(started.data()["running"]);
    EXPECT_TRUE(started.data()["connected"]);
    auto endpoint = fake.requests_to("/callback/ws/endpoint");
    ASSERT_GE(endpoint.size(), 1u);
    EXPECT_EQ(endpoint[0].header("locale"), "zh");
    EXPECT_EQ(endpoint[0].body, R"({"AppID":"cli_x","AppSecret":"sec-9f"})");
    ASSERT_TRUE(fake.ws.wait_for_received(1));
    auto ping = remote_chat::protocol::decode_frame(fake.ws.received()[0].data);
    ASSERT_TRUE(ping.ok());
    EXPECT_EQ(ping->method, 0);
    EXPECT_EQ(ping->service, 42);
    EXPECT_EQ(remote_chat::protocol::header_value(ping->headers, "type"), "ping");
    auto saved = remote_chat::load_saved_feishu_config();
    ASSERT_TRUE((*saved)->last_connected_at);
    EXPECT_TRUE((*saved)->last_connected_at->ends_with("+00:00"));

    EXPECT_EQ(call("start_feishu_remote_relay_cmd", {{"req", app::Json::object()}}).data()["start_result"],
              "already_running");
    EXPECT_TRUE(call("stop_feishu_remote_relay_cmd").ok());
    unsetenv("VEXALO_MASTER_KEY");
}

TEST(FeishuRelay, StartFailsWithTheEndpointErrorAndUntrustedAddresses) {
    fakes::HttpServer http;
    http.route("POST", "/callback/ws/endpoint",
               fakes::Response::json(R"({"code":0,"data":{"URL":"ws://evil.test/ws"}})"));
    RunningWorker worker(http.base_url(), "chat", {});
    EXPECT_TRUE(eventually([] { return log_has("error", "飞书返回的 WebSocket 地址不受信任"); }));
    EXPECT_EQ(remote_chat::runtime_connection_view().last_error, "飞书返回的 WebSocket 地址不受信任");
    EXPECT_FALSE(remote_chat::runtime_connection_view().connected);
}

TEST(FeishuRelay, ALoopbackBaseInTheSettingsAloneDoesNotTrustAPlainStream) {
    FeishuPlatform fake;
    unsetenv("VEXALO_FEISHU_OPEN_BASE_URL");
    RunningWorker worker(fake.http.base_url(), "chat", {});
    EXPECT_TRUE(eventually([] { return log_has("error", "飞书返回的 WebSocket 地址不受信任"); }));
    EXPECT_EQ(fake.ws.connection_count(), 0u);
    EXPECT_FALSE(remote_chat::runtime_connection_view().connected);
}

TEST(FeishuRelay, RelaysMessagesRepliesAcknowledgesAndKeepsSecretsOut) {
    FeishuPlatform fake;
    {
        RunningWorker worker(fake.http.base_url(), "agent", {"ou_owner"});
        ASSERT_TRUE(fake.ws.wait_for_connections(1));

        // A message from a listed sender: one turn in agent mode, the reply, then the ack.
        fake.ws.send_binary(data_frame(11, message_event("om_1", "你好", "ou_owner")));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == 1; }));
        auto replies = fake.requests_to("/open-apis/im/v1/messages/");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].path, "/open-apis/im/v1/messages/om_1/reply");
        EXPECT_EQ(replies[0].header("authorization"), "Bearer t-1");
        auto body = app::Json::parse(replies[0].body);
        EXPECT_EQ(body["content"], R"({"text":"hi"})");
        EXPECT_EQ(body["msg_type"], "text");
        EXPECT_EQ(body["reply_in_thread"], false);
        EXPECT_EQ(body["uuid"].get<std::string>().size(), 36u);
        auto token = fake.requests_to("/open-apis/auth/v3/tenant_access_token/internal");
        ASSERT_EQ(token.size(), 1u);
        EXPECT_EQ(token[0].body, R"({"app_id":"cli_x","app_secret":"sec-9f"})");
        auto ack = fake.acks()[0];
        EXPECT_EQ(ack.seq_id, 11u);
        EXPECT_EQ(ack.payload, R"({"code":200,"data":null,"headers":null})");
        EXPECT_EQ(ack.headers.back().key, "biz_rt");
        EXPECT_EQ(worker.turns[0].mode, "agent");
        EXPECT_EQ(worker.turns[0].source.sender_allowed, true);
        EXPECT_TRUE(log_has("received") && log_has("replied"));

        // The same event again: acknowledged, no turn, no reply.
        fake.ws.send_binary(data_frame(12, message_event("om_1", "你好", "ou_owner")));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == 2; }));
        EXPECT_EQ(worker.turn_count(), 1u);
        EXPECT_EQ(fake.requests_to("/open-apis/im/v1/messages/").size(), 1u);
        EXPECT_TRUE(log_has("ignored_duplicate"));

        // Split in three parts (seq 2, 0, 1): one turn, one ack, after the last part.
        const std::string whole = message_event("om_2", "分片", "ou_owner");
        const std::size_t third = whole.size() / 3;
        const std::string parts[] = {whole.substr(0, third), whole.substr(third, third),
                                     whole.substr(2 * third)};
        for (int seq : {2, 0, 1})
            fake.ws.send_binary(data_frame(
                20 + seq, parts[seq], {{"sum", "3"}, {"seq", std::to_string(seq)}, {"message_id", "p"}}));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == 3; }));
        EXPECT_EQ(fake.acks()[2].seq_id, 21u);
        EXPECT_EQ(worker.turn_count(), 2u);

        // An unlisted sender: chat mode, a note naming the sender, the generic apology on failure.
        worker.model_down = true;
        fake.ws.send_binary(data_frame(30, message_event("om_3", "hey", "ou_x")));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == 4; }));
        EXPECT_EQ(worker.turns.back().mode, "chat");
        EXPECT_EQ(worker.turns.back().source.sender_allowed, false);
        EXPECT_TRUE(log_has("mode_adjusted", "发送者 ou_x 不在允许列表中，本条消息按 chat 模式处理"));
        auto last_reply = app::Json::parse(fake.requests_to("/open-apis/im/v1/messages/").back().body);
        EXPECT_EQ(last_reply["content"], R"({"text":"抱歉，我暂时无法处理这条消息，请稍后重试。"})");
        EXPECT_EQ(remote_chat::runtime_connection_view().last_error->rfind("本地处理失败：", 0), 0u);
        worker.model_down = false;

        // The reply fails twice: ack 500, kept; the re-push delivers it without a turn.
        fake.reply_failures = 2;
        fake.ws.send_binary(data_frame(40, message_event("om_4", "again", "ou_owner")));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == 5; }));
        EXPECT_EQ(fake.acks()[4].payload, R"({"code":500,"data":null,"headers":null})");
        EXPECT_TRUE(log_has("reply_failed") && log_has("ack_deferred_retry"));
        EXPECT_EQ(remote_chat::runtime_connection_view().last_error->rfind(
                      "飞书回复失败：飞书回复接口 HTTP 500：", 0),
                  0u);
        const auto turns_before = worker.turn_count();
        fake.ws.send_binary(data_frame(41, message_event("om_4", "again", "ou_owner")));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == 6; }));
        EXPECT_EQ(fake.acks()[5].payload, R"({"code":200,"data":null,"headers":null})");
        EXPECT_EQ(worker.turn_count(), turns_before);
        EXPECT_TRUE(log_has("replied_after_retry"));

        // Other frames: a card data frame is ignored without an ack; garbage keeps the connection.
        WsFrame card;
        card.method = 1;
        card.headers = {{"type", "card"}};
        fake.ws.send_binary(remote_chat::protocol::encode_frame(card));
        fake.ws.send_binary(std::string("\x0F\x00", 2));
        ASSERT_TRUE(eventually([] { return log_has("ignored", "收到非事件帧 type=card，已忽略"); }));
        EXPECT_TRUE(eventually([] { return log_has("error", "解析飞书帧失败: "); }));
        EXPECT_EQ(fake.ws.connection_count(), 1u);

        // The platform closes the socket: a new endpoint request and handshake follow.
        fake.ws.send_close(1000);
        ASSERT_TRUE(fake.ws.wait_for_connections(2));
        EXPECT_TRUE(eventually([] { return log_has("disconnected", "连接已断开，等待重连"); }));
        EXPECT_GE(fake.requests_to("/callback/ws/endpoint").size(), 2u);
        EXPECT_TRUE(eventually([] { return remote_chat::runtime_connection_view().connected; }));

        auto state = remote_chat::load_relay_conversation_state("feishu");
        EXPECT_EQ(state.chat_session_ids["oc_1"], "s-1");
    }
    // No record or error carries the URL's secrets, the app secret or the token.
    const std::string log = testing_rig::read_file(remote_chat::remote_log_path());
    for (const char* secret : {"AK5678", "TK5678", "sec-9f", "t-1\"", "SECRETKEY99"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(FeishuRelay, UnlistedSendersInASharedChatKeepConversationsOfTheirOwn) {
    // The chat's conversation as today's version stores it: the owner's turns go on with it.
    testing_rig::write_file(home::get_settings_dir() / "remote_chat_sessions_feishu.toml",
                            "seen_message_ids = [\"om_0\"]\n"
                            "[chats.oc_1]\nsession_id = \"s-old\"\nrelay_mode = \"agent\"\n"
                            "[[chats.oc_1.history]]\nrole = \"user\"\ncontent = \"旧问题\"\n"
                            "[[chats.oc_1.history]]\nrole = \"assistant\"\ncontent = \"旧回答\"\n");
    FeishuPlatform fake;
    RunningWorker worker(fake.http.base_url(), "agent", {"ou_owner"});
    ASSERT_TRUE(fake.ws.wait_for_connections(1));
    auto send = [&](std::uint64_t seq, const std::string& id, const std::string& text, const std::string& sender) {
        const std::size_t before = fake.acks().size();
        fake.ws.send_binary(data_frame(seq, message_event(id, text, sender)));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == before + 1; }));
    };
    send(1, "om_1", "主人的话", "ou_owner");
    send(2, "om_2", "陌生人的话", "ou_x");
    send(3, "om_3", "陌生人又说", "ou_x");
    send(4, "om_4", "另一个陌生人", "ou_y");
    send(5, "om_5", "主人再说", "ou_owner");
    ASSERT_EQ(worker.turn_count(), 5u);
    auto contents = [](const remote_chat::handler::RelayTurnRequest& r) {
        std::vector<std::string> out;
        for (const auto& h : r.history) out.push_back(h.content);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(contents(worker.turns[0]), (V{"旧问题", "旧回答"}));
    EXPECT_EQ(worker.turns[0].session_id, "s-old");
    EXPECT_EQ(contents(worker.turns[1]), V{});
    EXPECT_FALSE(worker.turns[1].session_id);
    EXPECT_EQ(contents(worker.turns[2]), (V{"陌生人的话", "hi"}));
    EXPECT_EQ(worker.turns[2].session_id, "s-2");
    EXPECT_EQ(contents(worker.turns[3]), V{});
    EXPECT_EQ(contents(worker.turns[4]), (V{"旧问题", "旧回答", "主人的话", "hi"}));
    EXPECT_EQ(worker.turns[4].session_id, "s-old");

    auto state = remote_chat::load_relay_conversation_state("feishu");
    EXPECT_EQ(state.chat_session_ids["oc_1"], "s-old");
    EXPECT_EQ(state.chat_session_ids["oc_1#ou_x"], "s-2");
    EXPECT_EQ(state.chat_session_ids["oc_1#ou_y"], "s-4");
    EXPECT_EQ(state.chat_histories["oc_1"].size(), 6u);
    EXPECT_TRUE(state.seen_message_set.count("om_0"));
}

namespace {

// A user message whose sender carries the given ids (an empty one is left out).
std::string event_from(const std::string& message_id, const std::string& open_id, const std::string& user_id = "",
                       const std::string& union_id = "") {
    app::Json ids = app::Json::object();
    if (!open_id.empty()) ids["open_id"] = open_id;
    if (!user_id.empty()) ids["user_id"] = user_id;
    if (!union_id.empty()) ids["union_id"] = union_id;
    app::Json event = {
        {"header", {{"event_id", "ev_" + message_id}, {"event_type", "im.message.receive_v1"}}},
        {"event",
         {{"sender", {{"sender_type", "user"}, {"sender_id", ids}}},
          {"message",
           {{"message_id", message_id},
            {"chat_id", "oc_1"},
            {"message_type", "text"},
            {"content", app::Json{{"text", "hi " + message_id}}.dump()}}}}}};
    return event.dump();
}

app::Json feishu_status() {
    return call("get_feishu_remote_relay_status").data();
}

}  // namespace

// A long connection that falls silent while TCP stays open (no pong, no frame at all) is lost after
// two ping periods and 10 seconds (three periods with the test's short period): the status says so
// and the worker reconnects. One whose pings are answered stays up.
TEST(FeishuRelay, ASilentConnectionIsNoticedAndReconnected) {
    // A ping period of 300 ms: the connection is lost after 0.9 s without a frame.
    struct ShortPing {
        ShortPing() { setenv("VEXALO_TEST_RELAY_PING_MS", "300", 1); }
        ~ShortPing() { unsetenv("VEXALO_TEST_RELAY_PING_MS"); }
    } short_ping;
    std::atomic<bool> answering{true};
    FeishuPlatform fake;
    fake.ws.on_message([&answering](fakes::WebSocketServer& s, const fakes::WsReceived& m) {
        if (!answering || m.kind != fakes::WsReceived::Kind::Binary) return;
        auto f = remote_chat::protocol::decode_frame(m.data);
        if (!f.ok() || f->method != 0) return;
        WsFrame pong;
        pong.service = 42;
        pong.method = 0;
        pong.headers = {{"type", "pong"}};
        s.send_binary(remote_chat::protocol::encode_frame(pong), m.connection);
    });
    setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(32, '\x05')).c_str(), 1);
    ASSERT_TRUE(store_feishu_relay(fake, "chat", {"ou_owner"}));
    ASSERT_TRUE(call("start_feishu_remote_relay_cmd", {{"req", app::Json::object()}}).ok());
    ASSERT_TRUE(eventually([&] { return fake.frames(0).size() >= 5; }));  // past the 0.9 s limit
    EXPECT_TRUE(feishu_status()["connected"]);
    EXPECT_TRUE(feishu_status()["last_error"].is_null()) << feishu_status()["last_error"];
    EXPECT_EQ(fake.ws.connection_count(), 1u);

    answering = false;
    ASSERT_TRUE(eventually([] { return feishu_status()["last_error"] == "飞书长连接无响应，已断开重连"; }));
    // The error is the status's before its log line is written, and the disconnect line follows it.
    EXPECT_TRUE(eventually([] { return log_has("error", "飞书长连接无响应，已断开重连"); }));
    EXPECT_TRUE(eventually([] { return log_has("disconnected", "连接已断开，等待重连"); }));

    answering = true;
    ASSERT_TRUE(fake.ws.wait_for_connections(2));
    EXPECT_TRUE(eventually([] { return feishu_status()["connected"].get<bool>(); }));
    EXPECT_EQ(fake.requests_to("/callback/ws/endpoint").size(), 2u);
    EXPECT_TRUE(call("stop_feishu_remote_relay_cmd").ok());
    unsetenv("VEXALO_MASTER_KEY");
}

// Platform answers cut off mid-body are reported as failures to read them, not to send them.
TEST(FeishuRelay, AnswersCutOffMidBodyAreReportedAsReadFailures) {
    FeishuPlatform fake;
    RunningWorker worker(fake.http.base_url(), "chat", {"ou_owner"});
    ASSERT_TRUE(fake.ws.wait_for_connections(1));
    struct Case {
        std::atomic<int>* cuts;
        std::string first;  // the first attempt's failure
    };
    const Case cases[] = {{&fake.token_cuts, "读取 tenant_access_token 响应失败: "},
                          {&fake.reply_cuts, "读取飞书回复接口响应失败: "}};
    std::uint64_t seq = 1;
    for (const Case& c : cases) {
        *c.cuts = 2;  // the call and its retry
        const std::size_t before = fake.acks().size();
        fake.ws.send_binary(data_frame(seq, message_event("om_cut" + std::to_string(seq), "hi", "ou_owner")));
        ++seq;
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == before + 1; }));
        const std::string error = feishu_status()["last_error"];
        EXPECT_EQ(error.rfind("飞书回复失败：" + c.first, 0), 0u) << error;
        EXPECT_NE(error.find("；重试仍失败：" + c.first), std::string::npos) << error;
        EXPECT_NE(error.find("transfer closed"), std::string::npos) << error;
    }
    // The long-connection address, fetched again after the connection drops (at once: the
    // platform's first reconnect wait is 0 here).
    fake.endpoint_cuts = 1;
    fake.ws.drop();
    ASSERT_TRUE(eventually([] { return log_has("error", "读取飞书响应失败: "); })) << feishu_status();
    const std::string error = feishu_status()["last_error"];
    EXPECT_EQ(error.rfind("读取飞书响应失败: ", 0), 0u) << error;
    EXPECT_NE(error.find("transfer closed"), std::string::npos) << error;
}

// Each listed id is matched only against the sender's id of the same kind: "ou_" an open id,
// "on_" a union id, anything else a user id.
TEST(FeishuRelay, TheAllowListMatchesEachIdAgainstItsOwnKindOnly) {
    FeishuPlatform fake;
    RunningWorker worker(fake.http.base_url(), "agent", {"ou_owner", "on_owner", "staff_7"});
    ASSERT_TRUE(fake.ws.wait_for_connections(1));
    struct Case {
        std::string open_id, user_id, union_id;
        bool listed;
    };
    const Case cases[] = {
        {"ou_owner", "", "", true},
        {"ou_x", "ou_owner", "", false},      // a stranger whose user id equals the owner's open id
        {"ou_x", "", "ou_owner", false},
        {"ou_x", "", "on_owner", true},
        {"ou_x", "on_owner", "", false},
        {"on_owner", "", "", false},
        {"ou_x", "staff_7", "", true},
        {"ou_x", "", "staff_7", false},
        {"staff_7", "", "", false},
        {"ou_x", " staff_7 ", "on_y", true},  // trimmed, as the list is
    };
    std::uint64_t seq = 1;
    for (const Case& c : cases) {
        const std::size_t before = fake.acks().size();
        fake.ws.send_binary(data_frame(seq, event_from("om_k" + std::to_string(seq), c.open_id, c.user_id, c.union_id)));
        ++seq;
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == before + 1; }));
    }
    ASSERT_EQ(worker.turn_count(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::lock_guard lock(worker.mutex);
        EXPECT_EQ(worker.turns[i].source.sender_allowed, cases[i].listed)
            << cases[i].open_id << "/" << cases[i].user_id << "/" << cases[i].union_id;
        EXPECT_EQ(worker.turns[i].mode, cases[i].listed ? "agent" : "chat") << i;
    }
}

// A flood of strangers does not hold the owner back: while one turn runs, everything that arrives
// waits, the owner's message is served next, and strangers' messages beyond their caps (per sender
// and together) are dropped with a record and acknowledged, so the platform does not push them again.
TEST(FeishuRelay, TheOwnerIsServedBeforeAFloodOfStrangers) {
    FeishuPlatform fake;
    RunningWorker worker(fake.http.base_url(), "agent", {"ou_owner"});
    ASSERT_TRUE(fake.ws.wait_for_connections(1));
    worker.hold_turns();
    std::uint64_t seq = 1;
    auto send = [&](const std::string& id, const std::string& sender) {
        fake.ws.send_binary(data_frame(seq++, message_event(id, "msg " + id, sender)));
    };
    send("om_first", "ou_s_first");
    ASSERT_TRUE(eventually([&] { return worker.turn_count() == 1; }));
    for (int i = 0; i < 15; ++i) send("om_x" + std::to_string(i), "ou_x");  // 5 over the sender's cap
    for (int i = 0; i < 100; ++i) send("om_s" + std::to_string(i), "ou_s" + std::to_string(i));  // 10 over the whole cap
    send("om_owner", "ou_owner");
    // Everything reaches the client while the first turn still runs.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(fake.acks().size(), 0u);
    worker.release_turns();

    ASSERT_TRUE(eventually([&] { return worker.turn_count() == 1u + 10u + 90u + 1u; }, std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return fake.acks().size() == 117u; }, std::chrono::seconds(20)));
    std::lock_guard lock(worker.mutex);
    EXPECT_EQ(worker.turns[1].content, "msg om_owner");
    EXPECT_EQ(worker.turns[2].content, "msg om_x0");
    EXPECT_EQ(worker.turns[11].content, "msg om_x9");
    EXPECT_EQ(worker.turns[12].content, "msg om_s0");
    EXPECT_EQ(worker.turns.back().content, "msg om_s89");
    EXPECT_TRUE(log_has("dropped_queue_full", "发送者 ou_x 不在允许列表中，其待处理消息已达上限，本条消息已丢弃"));
    EXPECT_TRUE(log_has("dropped_queue_full", "发送者 ou_s90 不在允许列表中，待处理的陌生发送者消息已达上限，本条消息已丢弃"));
    EXPECT_FALSE(log_has("dropped_queue_full", "ou_s89"));
}

// Strangers are bounded: past 200 of them the least recently heard is forgotten, only the 20 most
// recent keep a session, and each keeps a short history; the owner's conversation is untouched.
TEST(FeishuRelay, StrangersAreForgottenPastTheirLimits) {
    FeishuPlatform fake;
    RunningWorker worker(fake.http.base_url(), "chat", {"ou_owner"});
    ASSERT_TRUE(fake.ws.wait_for_connections(1));
    std::uint64_t seq = 1;
    auto send = [&](const std::string& id, const std::string& text, const std::string& sender) {
        const std::size_t before = fake.acks().size();
        fake.ws.send_binary(data_frame(seq++, message_event(id, text, sender)));
        ASSERT_TRUE(eventually([&] { return fake.acks().size() == before + 1; }));
    };
    send("om_owner", "主人的话", "ou_owner");
    for (int i = 0; i < 6; ++i) send("om_chatty" + std::to_string(i), std::string(3000, 'x'), "ou_chatty");
    for (int i = 0; i < 230; ++i) send("om_s" + std::to_string(i), "hi", "ou_s" + std::to_string(i));
    // The first stranger speaks again: heard most recently, kept.
    send("om_s0_again", "又来了", "ou_s0");

    auto state = remote_chat::load_relay_conversation_state("feishu");
    std::size_t strangers = 0, with_session = 0;
    for (const auto& [key, history] : state.chat_histories) {
        if (!remote_chat::is_stranger_key(key)) continue;
        ++strangers;
        EXPECT_LE(history.size(), remote_chat::kStrangerHistoryLimit) << key;
        for (const auto& m : history) EXPECT_LE(m.content.size(), remote_chat::kStrangerHistoryChars) << key;
    }
    for (const auto& [key, id] : state.chat_session_ids) with_session += remote_chat::is_stranger_key(key) ? 1 : 0;
    EXPECT_EQ(strangers, remote_chat::kStrangerChatLimit);
    EXPECT_EQ(with_session, remote_chat::kStrangerSessionLimit);
    EXPECT_TRUE(state.chat_histories.count("oc_1#ou_s0"));
    EXPECT_TRUE(state.chat_session_ids.count("oc_1#ou_s0"));
    EXPECT_FALSE(state.chat_histories.count("oc_1#ou_chatty"));  // the least recently heard
    EXPECT_FALSE(state.chat_histories.count("oc_1#ou_s1"));
    EXPECT_EQ(state.chat_histories["oc_1"].size(), 2u);
    EXPECT_EQ(state.chat_session_ids.count("oc_1"), 1u);
}
