// The delay the Feishu relay adds to a message beyond the model's own time: from the fake platform
// pushing an event frame to the fake receiving the reply POST, with a turn that answers at once.
// The real path in between: frame decode, reassembly, event reading, the relay log (memory, JSONL
// and database), the conversation file written after each reply, and the reply call over loopback
// HTTP. 200 messages one after another (after one warm-up message that also fetches the token).
// Targets: median under 30 ms, p95 under 60 ms. Fails when the reply POSTs do not add up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"
#include "remote_chat/handler/feishu_worker.hpp"
#include "remote_chat/protocol/frame.hpp"
#include "remote_chat/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200;
constexpr double kMedianTargetMs = 30.0;
constexpr double kP95TargetMs = 60.0;

std::string event_frame(int i) {
    const std::string id = "om_" + std::to_string(i);
    remote_chat::protocol::WsFrame f;
    f.seq_id = static_cast<std::uint64_t>(1000 + i);
    f.service = 42;
    f.method = 1;
    f.headers = {{"type", "event"}, {"message_id", "m" + std::to_string(i)}, {"sum", "1"}, {"seq", "0"}};
    f.payload =
        R"({"header":{"event_id":"ev_)" + id +
        R"(","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_type":"user","sender_id":{"open_id":"ou_owner"}},"message":{"message_id":")" +
        id + R"(","chat_id":"oc_)" + std::to_string(i % 8) +
        R"(","message_type":"text","content":"{\"text\":\"第 )" + std::to_string(i) + R"( 条消息\"}"}}})";
    return remote_chat::protocol::encode_frame(f);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    char home_template[] = "/tmp/vexalo-relay-bench-XXXXXX";
    const char* home = ::mkdtemp(home_template);
    if (home == nullptr) return 1;
    ::setenv("HOME", home, 1);

    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> replied;  // message id → when its reply POST arrived
    fakes::HttpServer http;
    fakes::WebSocketServer ws;
    http.route("POST", "/callback/ws/endpoint", [&](const fakes::RecordedRequest&) {
        return fakes::Response::json(R"({"code":0,"msg":"ok","data":{"URL":")" + ws.url("/ws?service_id=42") +
                                     R"(","ClientConfig":{"ReconnectNonce":0,"PingInterval":120}}})");
    });
    http.route("POST", "/open-apis/auth/v3/tenant_access_token/internal",
               fakes::Response::json(R"({"code":0,"tenant_access_token":"t-1","expire":7200})"));
    // The long connection may be plain ws:// on loopback only while the platform's address is moved to
    // a local fake, as it is here.
    ::setenv("VEXALO_FEISHU_OPEN_BASE_URL", http.base_url().c_str(), 1);
    http.route("POST", "/open-apis/im/v1/messages/*", [&](const fakes::RecordedRequest& r) {
        const auto now = Clock::now();
        const std::string prefix = "/open-apis/im/v1/messages/";
        const std::string id =
            r.path.substr(prefix.size(), r.path.size() - prefix.size() - std::string("/reply").size());
        {
            std::lock_guard lock(mutex);
            replied.emplace(id, now);
        }
        cv.notify_all();
        return fakes::Response::json(R"({"code":0,"msg":"ok"})");
    });

    auto [sender, receiver] = util::make_stop_watch();
    auto task = std::make_shared<remote_chat::RelayWorkerTask>();
    remote_chat::runtime_mark_started("chat", std::nullopt, "manual", "feishu", sender);
    remote_chat::runtime_set_worker(task);
    remote_chat::RelayWorkerConfig config{.app_id = "cli_x",
                                          .app_secret = "sec-bench",
                                          .open_base_url = http.base_url(),
                                          .relay_mode = "chat",
                                          .allowed_sender_ids = {"ou_owner"}};
    std::atomic<std::size_t> turns{0};
    std::thread worker([&, r = std::move(receiver)]() mutable {
        remote_chat::handler::run_relay_worker(config, std::move(r), task, [&](const auto&) {
            ++turns;
            remote_chat::handler::RelayTurnResult result;
            result.ok = result.has_data = true;
            result.reply = "收到";
            result.session_id = "s-bench";
            return result;
        });
    });
    std::error_code ec;
    // Every way out stops the worker and removes the temporary home.
    auto stop_worker = [&] {
        sender.send(true);
        worker.join();
        std::filesystem::remove_all(home, ec);
    };
    if (!ws.wait_for_connections(1)) {
        std::fprintf(stderr, "the worker did not connect\n");
        stop_worker();
        return 1;
    }

    std::vector<double> delays;
    bool failed = false;
    for (int i = 0; i <= kMessages && !failed; ++i) {
        const std::string id = "om_" + std::to_string(i);
        const std::string frame = event_frame(i);
        const auto pushed = Clock::now();
        ws.send_binary(frame);
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return replied.count(id) > 0; })) {
            std::fprintf(stderr, "no reply for %s\n", id.c_str());
            failed = true;
            break;
        }
        if (i > 0) delays.push_back(ms(replied[id] - pushed));
    }
    stop_worker();

    std::size_t reply_posts = 0;
    for (const auto& r : http.requests()) reply_posts += r.path.rfind("/open-apis/im/v1/messages/", 0) == 0;
    if (failed || reply_posts != kMessages + 1 || turns != kMessages + 1 || delays.size() != kMessages) {
        std::fprintf(stderr, "count mismatch: %zu reply POSTs, %zu turns, %zu delays for %d messages\n",
                     reply_posts, turns.load(), delays.size(), kMessages + 1);
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    const double median = delays[delays.size() / 2];
    const double p95 = delays[static_cast<std::size_t>(delays.size() * 95 / 100)];
    std::printf("relay added delay over %d messages: median %.2f ms [%.2f–%.2f], p95 %.2f ms\n", kMessages,
                median, delays.front(), delays.back(), p95);
    std::printf("targets: median < %.0f ms (ratio %.1fx), p95 < %.0f ms (ratio %.1fx); %zu reply POSTs\n",
                kMedianTargetMs, kMedianTargetMs / median, kP95TargetMs, kP95TargetMs / p95, reply_posts);
    return 0;
}
