// The Feishu relay's remaining edges: the endpoint record's duplicate keys and error code, huge part
// counts that must not allocate, events the worker ignores or cannot read, the platform's tuning in
// a pong, a closed socket and its reconnect, secrets kept out of the relay log, the database and
// the program log, and the start command answering after its 12-second wait while other commands
// of the same driver answer at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/crypto.hpp"
#include "config/settings.hpp"
#include "config/stores.hpp"
#include "fakes/http_server.hpp"
#include "fakes/provider_fake.hpp"
#include "fakes/websocket_server.hpp"
#include "feishu_platform_fake.hpp"
#include "logging/logging.hpp"
#include "remote_chat/conversation_state.hpp"
#include "remote_chat/handler/feishu_worker.hpp"
#include "remote_chat/protocol/dingtalk_api.hpp"
#include "remote_chat/protocol/feishu_api.hpp"
#include "remote_chat/protocol/frame.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/base64.hpp"

// posix_spawn takes the environment as an argument. Passing this process's own list is what
// carries values set with setenv into vexalo-ipc, so they must be set before a StdioDriver is
// constructed.
extern char** environ;

namespace feishu_checks {

using remote_chat::protocol::WsFrame;
using remote_chat::protocol::WsHeader;

using feishu_rig::data_frame;
using feishu_rig::eventually;
using feishu_rig::FeishuPlatform;
using feishu_rig::log_has;
using feishu_rig::RunningWorker;
using feishu_rig::text_event;

// A missing error becomes an empty string, so a prefix check against it fails as an ordinary
// mismatch and prints what was there.
std::string last_error() {
    return remote_chat::runtime_connection_view().last_error.value_or("");
}

// The first two numbers in statm are the total and the resident size, both counted in pages, hence
// the multiplication by the page size.
std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Every file below `dir` (and `dir` itself when it is a file) as one text.
std::string all_bytes_below(const std::filesystem::path& dir) {
    std::string out;
    // The error_code overloads keep a missing or unreadable path from throwing: the walk stops and
    // whatever was gathered so far, possibly nothing, is returned.
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir, ec)) return testing_rig::read_file(dir);
    // The line break added after each file keeps a search from matching text that begins in one
    // file and ends in the next.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) out += testing_rig::read_file(it->path()) + "\n";
    return out;
}

// vexalo-ipc --stdio as a child with pipes both ways, so a test can send a line after an answer.
class StdioDriver {
  public:
    // Sets up one pipe per direction and starts the child on them. If a pipe cannot be made, pid_
    // keeps its -1 and started() reports false.
    StdioDriver() {
        int in_pipe[2], out_pipe[2];
        if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads requests from the first pipe as stdin and writes answers to the second
        // as stdout. Its stderr is not redirected, so it stays the test's own.
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        // If the child kept the write end of its own stdin, it would never see end of file after
        // close_input().
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        const std::string path = (testing_rig::bin_dir() / "vexalo-ipc").string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--stdio"), nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so
        // pid_ is put back to -1 for started() and the destructor.
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        // These two ends are stored even after a failed spawn, so the destructor still closes
        // them. The parent's copies of the child's ends are already closed, which lets a read
        // report end of file once the child is gone.
        to_child_ = in_pipe[1];
        from_child_ = out_pipe[0];
    }
    // Closes stdin first, then sends SIGTERM and waits, so no zombie is left behind. The wait has
    // no limit: it lasts until the child has exited.
    ~StdioDriver() {
        close_input();
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Tells only that the spawn worked, not that the child is ready. A request sent early waits in
    // the pipe.
    bool started() const { return pid_ > 0; }
    // dump() without an indent escapes line breaks inside strings, so a request is exactly one
    // line, which is how requests are separated.
    void send(int id, const std::string& cmd, const app::Json& args) {
        const std::string line = app::Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        (void)!::write(to_child_, line.data(), line.size());
    }
    // Can be called twice: the -1 keeps the destructor from closing a descriptor number that may
    // have been given to another file since.
    void close_input() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }
    // The next answer line ({"id","reply"} or {"id","rejected"}); events are passed over.
    std::optional<app::Json> next_answer(std::chrono::milliseconds limit) {
        // One deadline covers the whole call, so a stream of events cannot extend the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Buffered lines come before any new read. One read can bring two answers, and the
            // second must be found by the next call even if the child sends nothing more.
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                // Parsing runs with exceptions off. A line that is not JSON gives a discarded
                // value, which is not an object, so it is passed over like an event.
                auto line = app::Json::parse(buffer_.substr(0, nl), nullptr, false);
                buffer_.erase(0, nl + 1);
                if (line.is_object() && line.contains("id")) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Checked after the buffer, so an answer that has already arrived is returned even
            // when the time is up.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_child_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again, and the recomputed time left
            // decides whether to stop.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const auto n = ::read(from_child_, chunk, sizeof chunk);
            // End of file or a read error ends the wait early, without using up the limit.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    // Bytes received but not yet returned, possibly ending in half a line. It outlives a call
    // because a read does not stop at line ends.
    std::string buffer_;
};

// The cases live in the namespace too: in a unity batch its helpers meet other files' helpers.

TEST(FeishuChecks, EndpointRecordAndHugePartCounts) {
    fakes::HttpServer http;
    std::string body;
    // Guards body, which the test rewrites between cases while the server's handler reads it.
    std::mutex m;
    http.route("POST", "/callback/ws/endpoint", [&](const fakes::RecordedRequest&) {
        std::lock_guard lock(m);
        return fakes::Response::json(body);
    });
    // Both spellings of the address key together are a format error, though the lower-case one
    // alone is accepted and its blanks trimmed. A blank msg is replaced by the unknown-error text,
    // and a fractional PingInterval rejects the whole record despite its usable URL.
    struct Case {
        std::string body;
        std::string outcome;  // "url:<url>" or the error's beginning
    } cases[] = {
        {R"({"code":0,"data":{"URL":"wss://a.feishu.cn/ws","url":"wss://b.feishu.cn/ws"}})",
         "飞书响应格式异常："},
        {R"({"code":0,"data":{"url":" wss://b.feishu.cn/ws "}})", "url:wss://b.feishu.cn/ws"},
        {R"({"code":1,"msg":" "})", "飞书返回错误 code=1：未知错误"},
        {R"({"code":0,"data":{"URL":""}})", "飞书未返回可用的 WebSocket 地址"},
        {R"({"code":0,"data":{"URL":"wss://a.feishu.cn/ws","ClientConfig":{"PingInterval":30.5}}})",
         "飞书响应格式异常："},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(m);
            body = c.body;
        }
        auto r = remote_chat::protocol::fetch_feishu_ws_endpoint("cli_x", "sec-9f", http.base_url());
        // The "url:" mark selects the success branch and substr(4) drops it again. Error outcomes
        // are compared as prefixes, so the detail after a format error's colon may vary.
        if (c.outcome.rfind("url:", 0) == 0) {
            ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
            EXPECT_EQ(r->url, c.outcome.substr(4));
        } else {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error().rfind(c.outcome, 0), 0u) << r.error();
            EXPECT_EQ(r.error().find("sec-9f"), std::string::npos);
        }
    }

    // Truncated input: a key without its length, a varint cut short.
    for (const std::string& bytes :
         {std::string("\x42", 1), std::string("\x08\xFF", 2), std::string("\x2A\x03\x0A", 3)}) {
        // 0x42 is the key of field 8 with a length to follow, 0xFF says another varint byte comes,
        // and the last input announces three bytes but has one. The sizes are passed explicitly to
        // fix the input length.
        auto r = remote_chat::protocol::decode_frame(bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("failed to decode Protobuf message: ", 0), 0u) << r.error();
    }

    // Parts claiming 2^40 slots make no entry and take no memory, however many arrive.
    remote_chat::protocol::PendingPayloads pending;
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 20000; ++i) {
        WsFrame f;
        f.method = 1;
        // The sum is 2^40 and seq 5 lies inside it, so the index gives no reason to refuse the
        // part. A new message_id each round would leave 20000 entries if they were kept.
        f.headers = {{"sum", "1099511627776"}, {"seq", "5"}, {"message_id", "m" + std::to_string(i)}};
        f.payload = "x";
        EXPECT_FALSE(remote_chat::protocol::collect_frame_payload(f, pending));
    }
    EXPECT_TRUE(pending.entries.empty());
    EXPECT_EQ(pending.total_bytes, 0u);
    // 16 MiB over 20000 frames is about 838 bytes each. Small entries could hide below that, which
    // is why the map and its byte count are checked too.
    EXPECT_LT(resident_bytes(), before + 16 * 1024 * 1024);
}

// The relay's platform calls put their own "request failed" context before a transport error,
// but a proxy setting that cannot be used reaches the user as it is, with its own kind.
TEST(FeishuChecks, UnusableRelayProxyPassesThroughPlatformCallsUnprefixed) {
    // Nothing is expected to listen on port 1, so a direct call fails in the transport and not
    // with an HTTP status.
    const std::string closed = "http://127.0.0.1:1";
    // The same three calls run before and after the config is written, so the proxy setting is the
    // only difference between the passes. Each result is paired with the context expected in front
    // of a transport error.
    auto calls = [&] {
        std::vector<std::pair<std::string, util::Status>> out;
        auto feishu = remote_chat::protocol::fetch_feishu_ws_endpoint("cli_x", "sec", closed);
        out.emplace_back("请求飞书 WebSocket 接入地址失败: ",
                         feishu ? util::Status() : util::Status(feishu.take_error()));
        auto open = remote_chat::protocol::fetch_dingtalk_stream_open(closed, "ding_x", "sec");
        out.emplace_back("请求钉钉 Stream 接入地址失败: ",
                         open ? util::Status() : util::Status(open.take_error()));
        out.emplace_back("调用钉钉会话 Webhook 失败: ",
                         remote_chat::protocol::send_dingtalk_reply(closed + "/robot/send", "hi"));
        return out;
    };

    for (auto& [context, status] : calls()) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.kind(), util::ErrorKind::Failed) << status.error();
        EXPECT_EQ(status.error().rfind(context, 0), 0u) << status.error();
    }

    // The second pass must pick up this file without a restart. The socks5 scheme is what makes
    // the proxy unusable, and the relay flag makes it apply to these calls.
    testing_rig::write_file(
        testing_rig::vexalo_root() / "config.toml",
        "[general.network_proxy]\nenabled = true\nproxy_url = \"socks5://x\"\nuse_for_remote_relay = true\n");
    for (auto& [context, status] : calls()) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.kind(), util::ErrorKind::ProxyConfig);
        // Compared as a whole, not as a prefix, so added context on either side would fail.
        EXPECT_EQ(status.error(), "代理配置无效: 代理地址必须以 http:// 或 https:// 开头");
    }
}

// The steps share one worker and one fake, and their counters only grow: an expected count
// includes the frames of earlier steps, so moving a step changes the numbers after it.
TEST(FeishuChecks, IgnoredAndUnreadableEventsTuningReconnectAndNoSecretAnywhere) {
    testing_rig::start_logging_once();
    FeishuPlatform fake;
    // The first ping is answered with a pong carrying new tuning.
    std::atomic<int> pongs{0};
    // Method 0 marks control frames and method 1 data frames. The exchange comes last in the
    // condition, so an unreadable or data frame does not use up the single pong.
    fake.ws.on_message([&](fakes::WebSocketServer& server, const fakes::WsReceived& m) {
        auto f = remote_chat::protocol::decode_frame(m.data);
        if (!f || f->method != 0 || pongs.exchange(1) != 0) return;
        WsFrame pong;
        pong.method = 0;
        pong.service = 42;
        pong.headers = {{"type", "pong"}};
        // Five seconds are asked for, but the log line expected below says 10, so the interval is
        // raised to a minimum. The pong names no reconnect interval.
        pong.payload = R"({"PingInterval":5})";
        server.send_binary(remote_chat::protocol::encode_frame(pong));
    });
    {
        RunningWorker worker(fake.http.base_url(), "agent", {"ou_owner"});
        ASSERT_TRUE(fake.ws.wait_for_connections(1));

        // The pong's tuning is applied and the next ping goes out at once, not a period later.
        EXPECT_TRUE(eventually(
            [] { return log_has("config_updated", "已同步飞书连接配置（心跳 10s，重连间隔 120s）"); }));
        // The 5-second limit is shorter than the new 10-second period, so a ping that waited for
        // its period would come too late.
        EXPECT_TRUE(eventually([&] { return fake.frames(0).size() >= 2; }, std::chrono::seconds(5)));

        // A read receipt: acknowledged with 200, recorded as ignored, counted.
        fake.ws.send_binary(data_frame(51, text_event("im.message.message_read_v1", "om_r", "x")));
        ASSERT_TRUE(eventually([&] { return fake.frames(1).size() == 1; }));
        EXPECT_EQ(fake.frames(1)[0].payload, R"({"code":200,"data":null,"headers":null})");
        EXPECT_EQ(fake.frames(1)[0].seq_id, 51u);
        // Checked without waiting, so the worker has to record the event before it sends the
        // acknowledgment.
        EXPECT_TRUE(log_has("ignored", "收到非用户消息事件，已忽略"));
        EXPECT_EQ(remote_chat::runtime_snapshot(true, "agent", "feishu").ignored_messages, 1u);

        // A payload that is not JSON: acknowledged with 500, the reader's error kept.
        fake.ws.send_binary(data_frame(52, "hello"));
        ASSERT_TRUE(eventually([&] { return fake.frames(1).size() == 2; }));
        EXPECT_EQ(fake.frames(1)[1].payload, R"({"code":500,"data":null,"headers":null})");
        EXPECT_EQ(last_error().rfind("解析飞书事件失败：", 0), 0u) << last_error();

        // A relayed message (token and reply) and a failing turn whose error carries a URL secret.
        fake.ws.send_binary(data_frame(53, text_event("im.message.receive_v1", "om_5", "你好")));
        ASSERT_TRUE(eventually([&] { return fake.frames(1).size() == 3; }));
        // Set only after frame 53 is acknowledged, so the turn for om_5 succeeds and the one for
        // om_6 fails.
        worker.model_down = true;
        fake.ws.send_binary(data_frame(54, text_event("im.message.receive_v1", "om_6", "再来")));
        ASSERT_TRUE(eventually([&] { return fake.frames(1).size() == 4; }));
        // One token request serves both replies, so the token is reused. The failed turn also
        // sends a reply, hence two message calls.
        EXPECT_EQ(fake.requests_to("/open-apis/auth/v3/tenant_access_token/internal").size(), 1u);
        EXPECT_EQ(fake.requests_to("/open-apis/im/v1/messages/").size(), 2u);

        // The platform closes the socket: recorded, then a new endpoint call and handshake at once.
        fake.ws.send_close(1000);
        ASSERT_TRUE(fake.ws.wait_for_connections(2));
        // The server can count the handshake before the worker has published its new state, so
        // this one is polled.
        EXPECT_TRUE(eventually([] { return remote_chat::runtime_connection_view().connected; }));
        EXPECT_TRUE(log_has("error", "WebSocket 连接已关闭"));
        EXPECT_TRUE(log_has("disconnected", "连接已断开，等待重连"));
        EXPECT_EQ(fake.requests_to("/callback/ws/endpoint").size(), 2u);
        EXPECT_EQ(remote_chat::runtime_snapshot(true, "agent", "feishu").reconnect_count, 1u);
    }
    // Runs after the worker's scope has ended, so lines written while it stops are searched as
    // well.
    logging::flush_logs();
    // Recent SQLite commits can sit in the -wal file before they reach the main one, so both are
    // read. If there is no such file, it adds nothing.
    const std::string places[] = {
        all_bytes_below(remote_chat::remote_log_path()),
        all_bytes_below(stats::stat_db_path()) + all_bytes_below(stats::stat_db_path().string() + "-wal"),
        all_bytes_below(logging::logs_dir())};
    EXPECT_NE(places[0].find("om_6"), std::string::npos);  // the searches look at written records
    for (const auto& text : places)
        for (const char* secret :
             {"access_key=", "AK5678", "TK5678", "sec-9f", "t-1\"", "Bearer", "SECRETKEY99"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(FeishuChecks, StartAnswersAfterItsWaitWithoutHoldingOtherCommands) {
    FeishuPlatform fake;
    // With an error in place of an address there is never a socket to open, so the start has to
    // use up its whole wait.
    fake.set_endpoint_body(R"({"code":1,"msg":" "})");
    // Set before the relay is stored and the child is spawned, so both processes work with the
    // same key.
    setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(32, '\x07')).c_str(), 1);
    setenv("VEXALO_FEISHU_OPEN_BASE_URL", fake.http.base_url().c_str(), 1);
    ASSERT_TRUE(store_feishu_relay(fake, "chat"));

    StdioDriver driver;
    ASSERT_TRUE(driver.started());
    const auto sent = std::chrono::steady_clock::now();
    driver.send(1, "start_feishu_remote_relay_cmd", {{"req", app::Json::object()}});
    driver.send(2, "get_feishu_remote_relay_status", app::Json::object());
    // Ten seconds is less than the start's 12-second wait. A driver that handled commands one
    // after another would miss this limit, and its first answer would be id 1.
    auto first = driver.next_answer(std::chrono::seconds(10));
    ASSERT_TRUE(first) << "no answer";
    EXPECT_EQ((*first)["id"], 2);
    EXPECT_TRUE((*first)["reply"]["ok"]);

    auto start = driver.next_answer(std::chrono::seconds(30));
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["id"], 1);
    // Measured from before the first send. The bound is 11 and not 12 to leave a second of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(11));
    // The endpoint's own error is carried inside the start's message, so the user sees why no
    // connection came up.
    EXPECT_EQ((*start)["reply"]["error"],
              "远程处理启动失败：在 12 秒内未建立飞书长连接：飞书返回错误 code=1：未知错误");
    // A failed start must not leave a worker behind that still reports itself as running.
    driver.send(3, "get_feishu_remote_relay_status", app::Json::object());
    auto after = driver.next_answer(std::chrono::seconds(10));
    ASSERT_TRUE(after);
    EXPECT_FALSE((*after)["reply"]["data"]["running"]);
    EXPECT_FALSE((*after)["reply"]["data"]["connected"]);
    driver.close_input();
    EXPECT_GE(fake.requests_to("/callback/ws/endpoint").size(), 1u);
    EXPECT_EQ(fake.ws.connection_count(), 0u);

    // Nothing the driver logged carries the secret.
    const std::string logs = all_bytes_below(testing_rig::vexalo_root());
    // The search covers the whole root, not just its logs, so the secret may not stand in plain
    // text in stored settings either.
    EXPECT_EQ(logs.find("sec-9f"), std::string::npos);
    unsetenv("VEXALO_MASTER_KEY");
    unsetenv("VEXALO_FEISHU_OPEN_BASE_URL");
}

// The start command with the window's real turn against the fake model: a listed sender's turn is
// offered the tools, an unlisted one's is not, and an unlisted sender learns nothing of a failure.
TEST(FeishuChecks, RealTurnOffersToolsOnlyToListedSenders) {
    using config::types::ApiProtocol;
    setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(32, '\x05')).c_str(), 1);
    fakes::ProviderFake model;
    // Two answers, then the model is down for good.
    for (int i = 0; i < 2; ++i)
        model.answer(fakes::Response::sse(
            {{fakes::openai_sse::text("hi")}, {fakes::openai_sse::usage(3, 1)}, {fakes::openai_sse::kDone}}));
    model.answer(fakes::Response::json(R"({"error":{"message":"down"}})", 500));
    ASSERT_TRUE(config::settings::add_provider("fake", "sk-test-key-123456", ApiProtocol::OpenAI,
                                               model.base_url(), {config::types::ModelEntry{"m1"}}, {})
                    .ok());
    // The role names the provider and model added just above, so that step has to come first.
    ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            "[general]\napproval_mode = \"auto_all\"\n");

    FeishuPlatform fake;
    ASSERT_TRUE(store_feishu_relay(fake, "agent", {"ou_owner"}));
    auto started = testing_rig::call("start_feishu_remote_relay_cmd", {{"req", app::Json::object()}});
    ASSERT_TRUE(started.ok()) << started.body;
    EXPECT_EQ(started.data()["relay_mode"], "agent");

    // text_event names ou_owner as the sender, and 8 is the length of that name. If it were
    // absent, find would give npos and replace would throw.
    auto event_from = [](const std::string& id, const std::string& sender) {
        std::string e = text_event("im.message.receive_v1", id, "你好");
        e.replace(e.find("ou_owner"), 8, sender);
        return e;
    };
    // A missing tools key and an empty list both count as not offered. at() throws for a request
    // that was not made, so the request count is asserted before each use.
    auto offered_tools = [&](std::size_t request) {
        auto body = app::Json::parse(model.requests().at(request).body);
        return body.contains("tools") && !body["tools"].empty();
    };
    fake.ws.send_binary(data_frame(61, event_from("om_1", "ou_owner")));
    ASSERT_TRUE(eventually([&] { return fake.frames(1).size() == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_TRUE(offered_tools(0));
    EXPECT_EQ(fake.frames(1)[0].payload, R"({"code":200,"data":null,"headers":null})");
    auto state = remote_chat::load_relay_conversation_state("feishu");
    EXPECT_FALSE(state.chat_session_ids["oc_1"].empty());
    // One exchange leaves two entries: the user's message and the model's answer.
    EXPECT_EQ(state.chat_histories["oc_1"].size(), 2u);

    fake.ws.send_binary(data_frame(62, event_from("om_2", "ou_x")));
    ASSERT_TRUE(eventually([&] { return fake.frames(1).size() == 2; }, std::chrono::seconds(30)));
    ASSERT_EQ(model.requests().size(), 2u);
    // The relay still runs in agent mode; only this sender's turn is lowered to chat.
    EXPECT_FALSE(offered_tools(1));
    EXPECT_TRUE(log_has("mode_adjusted", "发送者 ou_x 不在允许列表中，本条消息按 chat 模式处理"));

    // The two streamed answers are used up by now, so this turn meets the 500.
    fake.ws.send_binary(data_frame(63, event_from("om_3", "ou_x")));
    ASSERT_TRUE(eventually([&] { return fake.frames(1).size() == 3; }, std::chrono::seconds(60)));
    std::string last_reply;
    // If no reply was sent for om_3, last_reply stays empty and the comparison fails. The content
    // field is itself a string of JSON, so it is compared in encoded form.
    for (const auto& r : fake.http.requests())
        if (r.path == "/open-apis/im/v1/messages/om_3/reply")
            last_reply = app::Json::parse(r.body)["content"];
    EXPECT_EQ(last_reply, R"({"text":"抱歉，我暂时无法处理这条消息，请稍后重试。"})");
    // The sender gets only the general apology, while the relay's own state keeps the failure for
    // the local user.
    EXPECT_EQ(last_error().rfind("本地处理失败：", 0), 0u) << last_error();
    EXPECT_EQ(fake.requests_to("/open-apis/auth/v3/tenant_access_token/internal").size(), 1u);

    // Stops the relay while the fake platform and model still exist and the key is still set.
    EXPECT_TRUE(testing_rig::call("stop_feishu_remote_relay_cmd").ok());
    unsetenv("VEXALO_MASTER_KEY");
}

// What a finished turn sends back: a failure's text (the error, or a failed answer's reply, which
// carries the engine's error) reaches a listed sender without URL queries, anyone else only as the
// fallback.
TEST(FeishuChecks, FailedTurnsTellOnlyListedSenders) {
    using remote_chat::handler::RelayTurnResult;
    // Taken from the handler's constant, so rewording the fallback does not break the table.
    const std::string fallback = remote_chat::handler::kRelayFallbackReply;
    // The first two fields go in, the last three are expected back. A turn that is ok but has no
    // data still counts as a local failure. In the last case the error is unset, so the recorded
    // text is the unknown error and the reply's text is neither sent nor copied into it.
    struct Case {
        RelayTurnResult result;
        bool listed;
        std::string reply;
        std::string error;
        bool local_failed;
    } cases[] = {
        {{.ok = true, .has_data = true, .reply = "hi", .session_id = "s", .error = {}},
         false,
         "hi",
         "",
         false},
        {{.ok = true, .has_data = false, .reply = "", .session_id = {}, .error = {}},
         true,
         fallback,
         "本地处理失败：未知错误",
         true},
        {{.ok = false,
          .has_data = false,
          .reply = "",
          .session_id = {},
          .error = "连接 https://m.test/v1?key=K1 失败"},
         true,
         "抱歉，本地处理失败：连接 https://m.test/v1?key=*** 失败",
         "本地处理失败：连接 https://m.test/v1?key=*** 失败",
         true},
        {{.ok = false,
          .has_data = false,
          .reply = "",
          .session_id = {},
          .error = "连接 https://m.test/v1?key=K1 失败"},
         false,
         fallback,
         "本地处理失败：连接 https://m.test/v1?key=*** 失败",
         true},
        {{.ok = false,
          .has_data = true,
          .reply = "模型 HTTP 401: https://m.test/v1?key=K1",
          .session_id = "s",
          .error = "模型 HTTP 401: https://m.test/v1?key=K1"},
         true,
         "模型 HTTP 401: https://m.test/v1?key=***",
         "本地处理失败：模型 HTTP 401: https://m.test/v1?key=***",
         true},
        {{.ok = false,
          .has_data = true,
          .reply = "读取模型配置失败：无法解析可用模型路由",
          .session_id = "s",
          .error = {}},
         false,
         fallback,
         "本地处理失败：未知错误",
         true},
    };
    for (const auto& c : cases) {
        // Masking applies to both outputs: key=K1 becomes key=*** in the recorded error even when
        // the sender sees only the fallback.
        auto out = remote_chat::handler::settle_turn(c.result, c.listed);
        EXPECT_EQ(out.reply, c.reply) << c.result.reply << c.result.error.value_or("");
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.local_failed, c.local_failed);
    }
}

}  // namespace feishu_checks
