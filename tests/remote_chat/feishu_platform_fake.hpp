#pragma once
// The Feishu rig the relay tests share: loopback fakes of the open platform (endpoint, token and
// reply routes) and of its long connection, the frames and events the platform sends, the worker
// on its own thread with a turn that answers at once, and the relay log's records.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/crypto.hpp"
#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"
#include "remote_chat/handler/feishu_worker.hpp"
#include "remote_chat/protocol/frame.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"

namespace feishu_rig {

using remote_chat::protocol::WsFrame;

struct FeishuPlatform {
    fakes::HttpServer http;
    fakes::WebSocketServer ws;
    std::atomic<int> reply_failures{0};  // replies still to fail with HTTP 500
    // Answers still to be cut off mid-body, by route.
    std::atomic<int> endpoint_cuts{0};
    std::atomic<int> token_cuts{0};
    std::atomic<int> reply_cuts{0};

    FeishuPlatform() {
        // The platform's base address points at this fake: only then is its loopback ws:// stream trusted.
        setenv("VEXALO_FEISHU_OPEN_BASE_URL", http.base_url().c_str(), 1);
        endpoint_body_ = R"({"code":0,"msg":"ok","data":{"URL":")" +
                         ws.url("/ws?service_id=42&access_key=AK5678&ticket=TK5678") +
                         R"(","ClientConfig":{"ReconnectNonce":0,"PingInterval":120}}})";
        http.route("POST", "/callback/ws/endpoint", [this](const fakes::RecordedRequest&) {
            std::lock_guard lock(mutex_);
            if (take(endpoint_cuts)) return fakes::Response::cut_off(R"({"code":0,"msg":"ok","data":{)", 190);
            return fakes::Response::json(endpoint_body_);
        });
        http.route("POST", "/open-apis/auth/v3/tenant_access_token/internal", [this](const fakes::RecordedRequest&) {
            if (take(token_cuts)) return fakes::Response::cut_off(R"({"code":0,)", 190);
            return fakes::Response::json(R"({"code":0,"tenant_access_token":"t-1","expire":7200})");
        });
        http.route("POST", "/open-apis/im/v1/messages/*", [this](const fakes::RecordedRequest&) {
            if (take(reply_cuts)) return fakes::Response::cut_off(R"({"code":0,)", 190);
            if (reply_failures > 0) {
                --reply_failures;
                return fakes::Response::json(R"({"code":1})", 500);
            }
            return fakes::Response::json(R"({"code":0,"msg":"ok"})");
        });
    }

    // The endpoint's answer from now on.
    void set_endpoint_body(std::string body) {
        std::lock_guard lock(mutex_);
        endpoint_body_ = std::move(body);
    }

    std::vector<fakes::RecordedRequest> requests_to(const std::string& prefix) const {
        std::vector<fakes::RecordedRequest> out;
        for (const auto& r : http.requests())
            if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

    // Frames the client sent, by method (0 control, 1 data).
    std::vector<WsFrame> frames(std::int32_t method) const {
        std::vector<WsFrame> out;
        for (const auto& m : ws.received()) {
            if (m.kind != fakes::WsReceived::Kind::Binary) continue;
            auto f = remote_chat::protocol::decode_frame(m.data);
            if (f && f->method == method) out.push_back(*f);
        }
        return out;
    }
    // Acknowledgements received (data frames sent back by the client).
    std::vector<WsFrame> acks() const { return frames(1); }

  private:
    static bool take(std::atomic<int>& count) {
        for (int n = count.load(); n > 0;)
            if (count.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
    std::mutex mutex_;
    std::string endpoint_body_;
};

inline std::string data_frame(std::uint64_t seq_id, const std::string& payload,
                              std::vector<remote_chat::protocol::WsHeader> extra = {}) {
    WsFrame f;
    f.seq_id = seq_id;
    f.service = 42;
    f.method = 1;
    f.headers = {{"type", "event"}};
    for (auto& h : extra) f.headers.push_back(h);
    f.payload = payload;
    return remote_chat::protocol::encode_frame(f);
}

// An event of `type` carrying a text message from `sender` in chat oc_1.
inline std::string text_event(const std::string& type, const std::string& message_id, const std::string& text,
                              const std::string& sender = "ou_owner") {
    return R"({"header":{"event_id":"ev_)" + message_id + R"(","event_type":")" + type +
           R"("},"event":{"sender":{"sender_type":"user","sender_id":{"open_id":")" + sender +
           R"("}},"message":{"message_id":")" + message_id +
           R"(","chat_id":"oc_1","message_type":"text","content":"{\"text\":\")" + text + R"(\"}"}}})";
}

// A received message: the event the relay answers.
inline std::string message_event(const std::string& message_id, const std::string& text,
                                 const std::string& sender) {
    return text_event("im.message.receive_v1", message_id, text, sender);
}

// The worker on its own thread, with a turn that answers at once and records what it was asked.
struct RunningWorker {
    std::optional<util::StopSender> sender;
    std::shared_ptr<remote_chat::RelayWorkerTask> task = std::make_shared<remote_chat::RelayWorkerTask>();
    std::thread thread;
    std::mutex mutex;
    std::vector<remote_chat::handler::RelayTurnRequest> turns;
    std::atomic<bool> model_down{false};  // the turn fails with an error that carries a URL secret
    // While held, each turn waits (after it is recorded) until the turns are released.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool held = false;
    void hold_turns() {
        std::lock_guard lock(gate_mutex);
        held = true;
    }
    void release_turns() {
        {
            std::lock_guard lock(gate_mutex);
            held = false;
        }
        gate.notify_all();
    }

    RunningWorker(const std::string& base_url, const std::string& mode, std::vector<std::string> allowed) {
        auto [s, receiver] = util::make_stop_watch();
        sender = s;
        remote_chat::runtime_mark_started(mode, std::nullopt, "auto_all", "feishu", s);
        remote_chat::runtime_set_worker(task);
        remote_chat::RelayWorkerConfig config{.app_id = "cli_x",
                                              .app_secret = "sec-9f",
                                              .open_base_url = base_url,
                                              .relay_mode = mode,
                                              .allowed_sender_ids = std::move(allowed)};
        thread = std::thread([this, config, r = std::move(receiver)]() mutable {
            remote_chat::handler::run_relay_worker(config, std::move(r), task, [this](const auto& request) {
                {
                    std::lock_guard lock(mutex);
                    turns.push_back(request);
                }
                {
                    std::unique_lock g(gate_mutex);
                    gate.wait(g, [this] { return !held; });
                }
                std::lock_guard lock(mutex);
                remote_chat::handler::RelayTurnResult result;
                if (model_down) {
                    result.error = "模型不可用 https://m.test/v1?key=SECRETKEY99";
                    return result;
                }
                result.ok = result.has_data = true;
                result.reply = "hi";
                // A new conversation gets a session of its own, as the engine gives it.
                result.session_id = request.session_id.value_or("s-" + std::to_string(turns.size()));
                return result;
            });
        });
    }
    ~RunningWorker() {
        release_turns();
        sender->send(true);
        thread.join();
    }
    std::size_t turn_count() {
        std::lock_guard lock(mutex);
        return turns.size();
    }
};

// A relay log record with this status whose preview holds `preview_part`.
// Stores a finished Feishu onboarding against the fake (secret "sec-9f"), as the start commands
// find it; false when the secret could not be sealed or the store not written.
inline bool store_feishu_relay(const FeishuPlatform& fake, std::string relay_mode,
                               std::vector<std::string> allowed_sender_ids = {}) {
    auto secret = config::crypto::encrypt_key("sec-9f");
    if (!secret.ok()) return false;
    remote_chat::RemoteChatStore store;
    store.feishu_websocket = remote_chat::RelayStoredConfig{.app_id = "cli_x",
                                                            .encrypted_app_secret = *secret,
                                                            .open_base_url = fake.http.base_url(),
                                                            .relay_mode = std::move(relay_mode),
                                                            .allowed_sender_ids = std::move(allowed_sender_ids)};
    return remote_chat::save_remote_chat_store(store).ok();
}

inline bool log_has(const std::string& status, const std::string& preview_part = "") {
    std::ifstream in(remote_chat::remote_log_path());
    for (std::string line; std::getline(in, line);)
        if (line.find("\"status\":\"" + status + "\"") != std::string::npos &&
            line.find(preview_part) != std::string::npos)
            return true;
    return false;
}

// Asks `f` every 10 ms until it holds or `limit` has passed.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

}  // namespace feishu_rig
