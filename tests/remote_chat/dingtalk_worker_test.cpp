// The DingTalk worker against the loopback DingTalk fake: the stream open, acknowledgements,
// system frames, the message road with its pending replies, the allow-list, reconnect delays, and
// that no secret reaches a record.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "fakes/dingtalk_fake.hpp"
#include "remote_chat/conversation_state.hpp"
#include "remote_chat/handler/dingtalk_worker.hpp"
#include "remote_chat/runtime.hpp"

namespace rh = remote_chat::handler;

namespace {

// A file that cannot be opened reads as an empty string, so a check that some text is absent
// proves something only beside a check that other text is present.
std::string dt_slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the file again on each call: a string kept from before a push does not show the records
// that push adds.
std::string logs_text() {
    return dt_slurp(home::get_settings_dir() / "remote_chat_logs.jsonl");
}

// The fake stands in for the platform; the variable lets loopback peers through.
struct DingtalkRig {
    // The worker talks to this object until it ends, so the destructor joins the thread in its
    // body, before members are destroyed.
    fakes::DingtalkFake fake;
    // Appended by the worker in the order turns begin and guarded by `mutex`. Tests index it
    // directly only after the turn's acknowledgement has arrived, or with the lock held.
    std::vector<rh::RelayTurnRequest> turns;
    std::mutex mutex;
    // The waits the worker asked for, not the time it really slept.
    std::vector<std::chrono::milliseconds> delays;
    // The result handed back for each turn. Replace it before start(), as the worker thread reads
    // it afterwards.
    rh::RelayTurnResult answer{
        .ok = true, .has_data = true, .reply = "你好", .session_id = "s1", .error = {}};
    // Empty until start() runs, so a rig that was never started sends no stop signal on
    // destruction.
    std::optional<util::StopSender> sender;
    std::shared_ptr<remote_chat::RelayWorkerTask> task = std::make_shared<remote_chat::RelayWorkerTask>();
    std::thread worker;
    // While held, each turn waits (after it is recorded) until the turns are released.
    std::mutex gate_mutex;
    std::condition_variable gate;
    // Guarded by `gate_mutex`, not by `mutex`.
    bool held = false;
    // Call this before sending the message to be held. A held turn already counts in turn_count(),
    // which is how a test can tell that the worker is waiting.
    void hold_turns() {
        std::lock_guard lock(gate_mutex);
        held = true;
    }
    void release_turns() {
        {
            std::lock_guard lock(gate_mutex);
            held = false;
        }
        // Notified after the lock is released, so the woken worker can take the mutex at once.
        gate.notify_all();
    }

    explicit DingtalkRig(bool loopback_env = true) {
        if (loopback_env)
            setenv("VEXALO_DINGTALK_OPEN_BASE_URL", fake.base_url().c_str(), 1);
        else
            unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
    }
    void start(std::string mode = "agent") {
        auto [s, receiver] = util::make_stop_watch();
        // Copied before the move below: the rig needs its own sender to stop the worker, while the
        // runtime gets the other.
        sender.emplace(s);
        remote_chat::runtime_mark_started(mode, std::nullopt, "auto_all", "dingtalk", std::move(s));
        remote_chat::RelayWorkerConfig config{.app_id = "ding_x",
                                              .app_secret = "sec-7d",
                                              .open_base_url = fake.base_url(),
                                              .relay_mode = mode,
                                              .allowed_sender_ids = {"staff_owner"}};
        // The thread outlives this call, so the lambda owns the config and the receiver. `this`
        // stays valid because the destructor joins. `mutable` is needed to move the receiver out.
        worker = std::thread([this, config, receiver = std::move(receiver)]() mutable {
            rh::run_relay_worker_dingtalk(
                config, std::move(receiver), task,
                [this](const rh::RelayTurnRequest& r) {
                    {
                        std::lock_guard lock(mutex);
                        turns.push_back(r);
                    }
                    // `mutex` has been released by now, so turn_count() keeps working while the
                    // turn is held here.
                    std::unique_lock g(gate_mutex);
                    gate.wait(g, [this] { return !held; });
                    // Taken while `gate_mutex` is still held. The order is gate first, then
                    // `mutex`; code that locked them the other way round could deadlock.
                    std::lock_guard lock(mutex);
                    return answer;
                },
                [this](std::chrono::milliseconds d, const util::StopReceiver& stop) {
                    {
                        std::lock_guard lock(mutex);
                        // Keeps the requested delay but sleeps 20 ms, so tests can check waits of
                        // several seconds without spending them. The stop receiver is still passed
                        // on, so a stop is noticed during the wait.
                        delays.push_back(d);
                    }
                    return rh::sleep_or_stop(std::chrono::milliseconds(20), stop);
                });
        });
    }
    std::size_t turn_count() {
        std::lock_guard lock(mutex);
        return turns.size();
    }
    // Sends a frame on the latest connection and waits for the n-th acknowledgement.
    std::string push(const std::string& frame, std::size_t acks_before) {
        // `acks_before` is both the number of acknowledgements already received and the index of
        // the one expected. With 2 received, it waits for 3 and returns acks[2]. An
        // acknowledgement still due for an earlier frame would be returned in its place.
        EXPECT_TRUE(fake.ws.send_text(frame));
        EXPECT_TRUE(fake.wait_for_acks(acks_before + 1));
        auto acks = fake.acks();
        return acks.size() > acks_before ? acks[acks_before] : "";
    }
    ~DingtalkRig() {
        // The turns go first: a worker held at the gate would not return to look at the stop
        // signal, and join() would hang. The variable is removed after the join, when the worker
        // can no longer need it.
        release_turns();
        if (sender) sender->send(true);
        if (worker.joinable()) worker.join();
        unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
    }
};

app::Json ack_json(const std::string& text) {
    return app::Json::parse(text);
}

}  // namespace

TEST(DingtalkWorker, OpensTheStreamAnswersMessagesAndKeepsUndeliveredReplies) {
    DingtalkRig rig;
    rig.start();
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(1));
    // The first received frame is read by index below, so it must have arrived.
    ASSERT_TRUE(rig.fake.wait_for_pings(1));

    auto open = rig.fake.open_requests().at(0);
    EXPECT_EQ(open.header("Accept"), "application/json");
    EXPECT_EQ(
        open.body,
        R"({"clientId":"ding_x","clientSecret":"sec-7d","subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}],"ua":"vexalo-work/remote-relay"})");
    EXPECT_EQ(rig.fake.ws.upgrades().at(0).target, "/connect?ticket=T");
    EXPECT_EQ(rig.fake.ws.received().at(0).kind, fakes::WsReceived::Kind::Ping);
    EXPECT_EQ(rig.fake.ws.received().at(0).data, "");

    // Passed as `acks++`, so each push gets the count before it: the ping below expects index 0,
    // message m1 index 1.
    std::size_t acks = 0;
    EXPECT_EQ(
        rig.push(
            R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"p1"},"data":"{\"opaque\":\"x\"}"})",
            acks++),
        R"({"code":200,"data":"{\"opaque\":\"x\"}","headers":{"contentType":"application/json","messageId":"p1"},"message":"OK"})");

    const std::string hook = rig.fake.webhook_url();
    auto a =
        ack_json(rig.push(fakes::DingtalkFake::text_callback("m1", "c1", "hi", "staff_owner", hook), acks++));
    EXPECT_EQ(a["code"], 200);
    EXPECT_EQ(a["data"], R"({"response": null})");
    auto posts = rig.fake.webhook_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"msgtype":"text","text":{"content":"你好"}})");
    EXPECT_EQ(posts[0].header("Accept"), "*/*");
    ASSERT_EQ(rig.turn_count(), 1u);
    EXPECT_EQ(rig.turns[0].mode, "agent");
    EXPECT_EQ(rig.turns[0].source.sender_allowed, true);
    EXPECT_EQ(rig.turns[0].source.source, "dingtalk_remote");
    auto state = remote_chat::load_relay_conversation_state("dingtalk");
    EXPECT_EQ(state.chat_session_ids["c1"], "s1");
    // One answered turn adds two entries, the user's message and the reply.
    EXPECT_EQ(state.chat_histories["c1"].size(), 2u);
    EXPECT_TRUE(state.seen_message_set.count("m1"));

    // The same message again: nothing but a duplicate record.
    a = ack_json(rig.push(fakes::DingtalkFake::text_callback("m1", "c1", "hi", "staff_owner", hook), acks++));
    EXPECT_EQ(a["code"], 200);
    EXPECT_EQ(rig.fake.webhook_posts().size(), 1u);
    EXPECT_EQ(rig.turn_count(), 1u);

    // Both attempts fail: kept as pending, acknowledged all the same.
    rig.fake.fail_webhook(2);
    a = ack_json(
        rig.push(fakes::DingtalkFake::text_callback("m2", "c1", "again", "staff_owner", hook), acks++));
    EXPECT_EQ(a["code"], 200);
    state = remote_chat::load_relay_conversation_state("dingtalk");
    ASSERT_TRUE(state.pending_replies.count("m2"));
    EXPECT_EQ(state.pending_replies["m2"].assistant_reply, "你好");
    // The message must stay out of the seen set while its reply is pending. Otherwise the next
    // push of m2 would be dropped as a duplicate and the kept reply would never go out.
    EXPECT_FALSE(state.seen_message_set.count("m2"));
    auto status = remote_chat::runtime_snapshot(true, "agent", "dingtalk");
    ASSERT_TRUE(status.last_error);
    EXPECT_EQ(status.last_error->rfind("钉钉回复失败：钉钉会话 Webhook HTTP 500：", 0), 0u)
        << *status.last_error;
    // Both attempts are reported in one text: the first error as the prefix, the second after this
    // separator.
    EXPECT_NE(status.last_error->find("；重试仍失败："), std::string::npos);
    const std::string file_before = dt_slurp(remote_chat::remote_conversation_store_path("dingtalk"));

    // Pushed again while the webhook still fails: the file stays as it was.
    rig.fake.fail_webhook(2);
    rig.push(fakes::DingtalkFake::text_callback("m2", "c1", "again", "staff_owner", hook), acks++);
    // Compared byte for byte: another failed delivery must neither add to the history nor alter
    // the pending entry.
    EXPECT_EQ(dt_slurp(remote_chat::remote_conversation_store_path("dingtalk")), file_before);
    EXPECT_NE(logs_text().find("pending_reply_delivery_failed"), std::string::npos);

    // And with a healthy webhook: the kept reply goes out without another turn.
    const auto posts_before = rig.fake.webhook_posts().size();
    rig.push(fakes::DingtalkFake::text_callback("m2", "c1", "again", "staff_owner", hook), acks++);
    EXPECT_EQ(rig.fake.webhook_posts().size(), posts_before + 1);
    EXPECT_EQ(rig.fake.webhook_posts().back().body, R"({"msgtype":"text","text":{"content":"你好"}})");
    // Two turns for four accepted pushes of m1 and m2: one for m1 and one for the first m2. The
    // later pushes of m2 reuse the stored reply.
    EXPECT_EQ(rig.turn_count(), 2u);
    state = remote_chat::load_relay_conversation_state("dingtalk");
    EXPECT_FALSE(state.pending_replies.count("m2"));
    EXPECT_TRUE(state.seen_message_set.count("m2"));

    const std::string logs = logs_text();
    for (const char* status_word :
         {"\"received\"", "\"replied\"", "\"ignored_duplicate\"", "\"reply_failed\"",
          "\"reply_pending_recovery\"", "\"replied_after_retry\"", "\"reply_failed_pending\"",
          "钉钉回复失败（重试后仍失败）", "回复投递失败；钉钉机器人消息为 fire-forgot，ACK 不会触发重推",
          "已连接钉钉 Stream"})
        EXPECT_NE(logs.find(status_word), std::string::npos) << status_word;
    for (const char* secret : {"ticket=T", "sec-7d", "hook-secret-q"})
        EXPECT_EQ(logs.find(secret), std::string::npos);
}

TEST(DingtalkWorker, EngineErrorsAndTheAllowList) {
    DingtalkRig rig;
    rig.answer = {.ok = false,
                  .has_data = false,
                  .reply = "",
                  .session_id = {},
                  .error = "连接 http://m.test/v1?key=zz 失败"};
    rig.start();
    // The engine error set above holds a URL with a query value, which must not reach the owner's
    // chat.
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(1));
    const std::string hook = rig.fake.webhook_url();
    std::size_t acks = 0;
    rig.push(fakes::DingtalkFake::text_callback("e1", "c2", "hi", "staff_owner", hook), acks++);
    rig.push(fakes::DingtalkFake::text_callback("e2", "c3", "hi", "staff_x", hook), acks++);
    auto posts = rig.fake.webhook_posts();
    ASSERT_EQ(posts.size(), 2u);
    const std::string owner_reply = app::Json::parse(posts[0].body)["text"]["content"];
    EXPECT_EQ(owner_reply.rfind("抱歉，本地处理失败：", 0), 0u);
    EXPECT_EQ(owner_reply.find("zz"), std::string::npos);
    // A sender off the list gets a fixed apology with no error detail.
    EXPECT_EQ(app::Json::parse(posts[1].body)["text"]["content"],
              "抱歉，我暂时无法处理这条消息，请稍后重试。");
    ASSERT_EQ(rig.turn_count(), 2u);
    // The relay runs in agent mode; the downgrade applies to this sender's turn alone, as the
    // sender is not in the allow-list.
    EXPECT_EQ(rig.turns[1].mode, "chat");
    EXPECT_EQ(rig.turns[1].source.sender_allowed, false);
    auto state = remote_chat::load_relay_conversation_state("dingtalk");
    // A failed turn keeps the user's message without a reply, so one entry, not two.
    EXPECT_EQ(state.chat_histories["c2"].size(), 1u);
    const std::string logs = logs_text();
    EXPECT_NE(logs.find("发送者 staff_x 不在允许列表中，本条消息按 chat 模式处理"), std::string::npos);
    EXPECT_NE(logs.find("local_process_failed"), std::string::npos);
    auto status = remote_chat::runtime_snapshot(true, "agent", "dingtalk");
    // Posting the apologies succeeded, yet the turn's error stays visible in the status.
    EXPECT_EQ(status.last_error.value_or("").rfind("本地处理失败：", 0), 0u);
}

TEST(DingtalkWorker, FrameHandlingAndReconnects) {
    DingtalkRig rig;
    rig.start();
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(1));
    std::size_t acks = 0;
    auto a = ack_json(rig.push(
        R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"u1"},"data":"{bad"})",
        acks++));
    // The frame is valid JSON and only its inner `data` string is broken, so it is acknowledged
    // with an error and the connection lives on. A frame that cannot be parsed at all, as further
    // down, costs the connection.
    EXPECT_EQ(a["code"], 500);
    EXPECT_EQ(a["message"], "Internal Server Error");
    a = ack_json(rig.push(
        R"({"type":"CALLBACK","headers":{"topic":"/v1.0/other","messageId":"u2"},"data":"{}"})", acks++));
    EXPECT_EQ(a["code"], 200);
    EXPECT_EQ(a["data"], "{}");
    // An untrusted webhook: refused before any turn or post.
    const std::string evil =
        fakes::DingtalkFake::text_callback("u3", "c1", "hi", "staff_owner", "http://evil.test/hook");
    a = ack_json(rig.push(evil, acks++));
    EXPECT_EQ(a["code"], 500);
    EXPECT_EQ(rig.turn_count(), 0u);
    EXPECT_TRUE(rig.fake.webhook_posts().empty());
    // Without a message id: handled, never acknowledged; a non-UTF-8 binary message is ignored.
    rig.fake.ws.send_text(R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":"x"})");
    rig.fake.ws.send_binary("\xff\xfe");
    a = ack_json(rig.push(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"u4"}})", acks));
    // Getting u4 at the next index shows that the two frames before it were not acknowledged;
    // otherwise one of theirs would stand here.
    EXPECT_EQ(a["headers"]["messageId"], "u4");
    ++acks;
    EXPECT_EQ(rig.fake.acks().size(), acks);

    // A disconnect instruction: no acknowledgement, a reconnect after 4 s; an unreadable frame after 5 s.
    rig.fake.ws.send_text(R"({"type":"SYSTEM","headers":{"topic":"disconnect","messageId":"d1"}})");
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(2));
    rig.fake.ws.send_text("x");
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(3));
    // The disconnect frame had a message id, so the missing acknowledgement comes from its topic,
    // not from a missing id.
    EXPECT_EQ(rig.fake.acks().size(), acks);
    {
        std::lock_guard lock(rig.mutex);
        ASSERT_GE(rig.delays.size(), 2u);
        // The waits differ by their place in the sequence, not by cause: the first reconnect waits
        // 4 s, the second 5 s.
        EXPECT_EQ(rig.delays[0], std::chrono::seconds(4));
        EXPECT_EQ(rig.delays[1], std::chrono::seconds(5));
    }
    const std::string logs = logs_text();
    EXPECT_NE(logs.find("收到钉钉 disconnect 指令，准备重连"), std::string::npos);
    EXPECT_NE(logs.find("解析钉钉 Stream 帧失败：x"), std::string::npos);
    EXPECT_NE(logs.find("收到非机器人消息事件，已忽略"), std::string::npos);
    // Growth of one second per step from 4 s would have passed 30 s by this point, so this pins
    // the upper limit.
    EXPECT_EQ(rh::dingtalk_reconnect_delay(30), std::chrono::seconds(30));
}

// In each case the worker must ask for an address again, record the reason, and never open a
// WebSocket with what it was given.
TEST(DingtalkWorker, UntrustedOrMissingEndpointsAreRetriedWithoutAHandshake) {
    struct Case {
        bool loopback_env;
        std::string endpoint_or_body;
        // True makes the string the whole answer to the open request. False makes it the endpoint,
        // and an empty string then leaves the fake's own endpoint in place.
        bool raw_body;
        std::string error_prefix;
    } cases[] = {
        {true, "ws://evil.test/connect", false, "钉钉返回的 Stream endpoint 不受信任"},
        {false, "", false, "钉钉返回的 Stream endpoint 不受信任"},  // the fake's own loopback address
        {true, "{}", true, "获取钉钉 Stream 地址失败：code=unknown，未返回 endpoint/ticket"},
        {true, R"({"endpoint":"ws://127.0.0.1:1/c","ticket":"T","code":5})", true,
         "钉钉 Stream 响应解析失败："},
    };
    for (const auto& c : cases) {
        // Runtime state outlives a rig. The first two cases expect the same prefix, so an error
        // left by one could pass for the other's.
        remote_chat::stop_runtime_for_storage_reset();
        DingtalkRig rig(c.loopback_env);
        if (c.raw_body)
            rig.fake.set_open_body(c.endpoint_or_body);
        else if (!c.endpoint_or_body.empty())
            rig.fake.set_endpoint(c.endpoint_or_body);
        rig.start();
        // Waits up to 2 s (200 × 10 ms). The second request is the proof of a retry.
        for (int i = 0; i < 200 && rig.fake.open_requests().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(rig.fake.open_requests().size(), 2u) << c.error_prefix;
        EXPECT_EQ(rig.fake.ws.upgrades().size(), 0u) << c.error_prefix;
        auto status = remote_chat::runtime_snapshot(true, "agent", "dingtalk");
        EXPECT_EQ(status.last_error.value_or("").rfind(c.error_prefix, 0), 0u)
            << status.last_error.value_or("");
    }
}

// The reconnect wait grows with each reconnect, and starts again from the first once a connection
// has stayed up (60 s; one ping period with the test's short period).
TEST(DingtalkWorker, TheReconnectWaitStartsAgainAfterAConnectionThatLasted) {
    // A ping period of 2 s: a connection up for 2 s has lasted.
    struct ShortPing {
        ShortPing() { setenv("VEXALO_TEST_RELAY_PING_MS", "2000", 1); }
        ~ShortPing() { unsetenv("VEXALO_TEST_RELAY_PING_MS"); }
    } short_ping;
    // Declared after `short_ping`, so it is destroyed first and the worker is joined before the
    // variable is unset.
    DingtalkRig rig;
    rig.start();
    const std::string disconnect = R"({"type":"SYSTEM","headers":{"topic":"disconnect","messageId":"d"}})";
    auto delays = [&] {
        std::lock_guard lock(rig.mutex);
        return rig.delays;
    };
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(1));
    rig.fake.ws.send_text(disconnect);  // at once: short-lived
    // send_text goes to the latest connection, so the new one must be up before the next
    // disconnect is sent.
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(2));
    rig.fake.ws.send_text(disconnect);  // short-lived again
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // this one lasts
    rig.fake.ws.send_text(disconnect);
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(4));
    rig.fake.ws.send_text(disconnect);
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(5));
    using std::chrono::seconds;
    // Connections 1 and 2 are dropped at once: 4 s, then 5 s. Connection 3 stays up for 2.5 s,
    // past the 2 s limit, so the wait returns to 4 s. Connection 4 is dropped at once: 5 s.
    EXPECT_EQ(delays(), (std::vector<std::chrono::milliseconds>{seconds(4), seconds(5), seconds(4), seconds(5)}));
    // A disconnect asked for by the platform is not recorded as an error.
    EXPECT_TRUE(remote_chat::runtime_snapshot(true, "agent", "dingtalk").last_error.value_or("").empty());
}

// A flood of strangers does not hold the owner back: while one turn runs everything that arrives
// waits, the owner's message is served next, and strangers' messages beyond their caps (per sender
// and together) are dropped with a record and acknowledged, so the platform does not push them again.
TEST(DingtalkWorker, TheOwnerIsServedBeforeAFloodOfStrangers) {
    DingtalkRig rig;
    rig.start();
    ASSERT_TRUE(rig.fake.ws.wait_for_connections(1));
    // Closed before the first message, so that its turn is sure to stop at the gate.
    rig.hold_turns();
    const std::string hook = rig.fake.webhook_url();
    auto send = [&](const std::string& id, const std::string& sender) {
        // Does not wait for an acknowledgement as push() does: none comes while a turn is held.
        rig.fake.ws.send_text(fakes::DingtalkFake::text_callback(id, "c1", "msg " + id, sender, hook));
    };
    send("first", "staff_first");
    for (int i = 0; i < 200 && rig.turn_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The first turn must be running before the flood starts; if it were still queued, the owner's
    // message could overtake it.
    ASSERT_EQ(rig.turn_count(), 1u);
    for (int i = 0; i < 15; ++i) send("x" + std::to_string(i), "staff_x");
    for (int i = 0; i < 100; ++i) send("s" + std::to_string(i), "staff_s" + std::to_string(i));
    send("owner", "staff_owner");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // everything reaches the client meanwhile
    // Even the messages over the caps are not yet acknowledged while the turn runs.
    EXPECT_EQ(rig.fake.acks().size(), 0u);
    rig.release_turns();

    for (int i = 0; i < 6000 && rig.fake.acks().size() < 117u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 1 first + 15 from staff_x + 100 from single senders + 1 owner = 117, dropped messages
    // included.
    ASSERT_EQ(rig.fake.acks().size(), 117u);
    // Of the 15 from staff_x, 10 are kept; of the 100 others, 90, which brings the waiting
    // strangers to 100. So 102 turns run and 5 + 10 = 15 messages are dropped.
    ASSERT_EQ(rig.turn_count(), 1u + 10u + 90u + 1u);
    // Held to the end of the test, so turn_count(), which takes the same mutex, must not be called
    // below.
    std::lock_guard lock(rig.mutex);
    // Index 0 is the held turn. The owner's message was sent last and still comes next.
    EXPECT_EQ(rig.turns[1].content, "msg owner");
    EXPECT_EQ(rig.turns[1].mode, "agent");
    // Strangers keep their order of arrival: x0 to x9 at 2 to 11, s0 to s89 at 12 to 101.
    EXPECT_EQ(rig.turns[2].content, "msg x0");
    EXPECT_EQ(rig.turns[11].content, "msg x9");
    EXPECT_EQ(rig.turns[12].content, "msg s0");
    EXPECT_EQ(rig.turns.back().content, "msg s89");
    for (const auto& ack : rig.fake.acks()) EXPECT_EQ(ack_json(ack)["code"], 200);
    const std::string logs = logs_text();
    EXPECT_NE(logs.find("发送者 staff_x 不在允许列表中，其待处理消息已达上限，本条消息已丢弃"), std::string::npos);
    EXPECT_NE(logs.find("发送者 staff_s90 不在允许列表中，待处理的陌生发送者消息已达上限，本条消息已丢弃"),
              std::string::npos);
    // s89 is the last one accepted. Its turn still runs downgraded, so the searched text must go
    // on past the allow-list words to match the drop record alone.
    EXPECT_EQ(logs.find("发送者 staff_s89 不在允许列表中，待处理"), std::string::npos);
}
