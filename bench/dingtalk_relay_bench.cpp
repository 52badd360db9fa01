// The delay the DingTalk relay adds beyond the model's time, over 200 bot messages in one chat:
// from the fake platform sending the callback frame to the fake session webhook receiving the
// reply's POST, and to the acknowledgement (which follows the conversation-file write). Two roads:
//   worker  the worker with a turn that answers at once (the relay's own work only);
//   engine  the start command and the window's streamed turn against a loopback model that
//           answers at once (what a user sees).
// Targets: median under 30 ms and p95 under 60 ms. The run fails when the webhook did not receive
// exactly one POST per message. Usage: dingtalk_relay_bench [worker|engine|both] [messages]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/crypto.hpp"
#include "config/stores.hpp"
#include "fakes/dingtalk_fake.hpp"
#include "fakes/provider_fake.hpp"
#include "remote_chat/handler/dingtalk_worker.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"
#include "support/ipc.hpp"
#include "util/base64.hpp"

namespace {

using BenchClock = std::chrono::steady_clock;

// One road's results. drive adds to both vectors together, once per message, so they have equal
// length and index i is message i. posts is set only after the last message, so it stays 0 when a
// run stops early.
struct Figures {
    std::vector<double> to_post_ms, to_ack_ms;
    std::size_t posts = 0;
};

// Nearest-rank percentile on a sorted copy, so the caller's vector keeps its message order. The
// vector must not be empty, because size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Adding 0.5 rounds to the nearest index. With 200 values, p 0.95 gives 189.55 and so index
    // 189, and p 0.5 gives index 100, the upper of the two middle values. p 0 and 1 give the
    // minimum and maximum.
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(const char* road, const Figures& f, std::size_t messages) {
    // Keeps percentile from getting an empty vector. Checking one vector is enough, since both are
    // filled together.
    if (f.to_post_ms.empty()) {
        std::printf("%-6s no figures\n", road);
        return;
    }
    for (auto [name, v] :
         {std::pair{"callback→POST", &f.to_post_ms}, std::pair{"callback→ack", &f.to_ack_ms}}) {
        const double median = percentile(*v, 0.5), p95 = percentile(*v, 0.95);
        // Each ratio is target over measured, so 1.0 or more means the target is met: a median of
        // 15 ms prints 2.0. The ratios are only printed and do not change the exit status.
        std::printf(
            "%-6s %-14s median %7.3f ms  p95 %7.3f ms  min %7.3f  max %7.3f  (targets 30/60 ms: ratio "
            "%.1f/%.1f)\n",
            road, name, median, p95, percentile(*v, 0), percentile(*v, 1), 30.0 / median, 60.0 / p95);
    }
    std::printf("%-6s posts received %zu of %zu\n", road, f.posts, messages);
}

// Sends `messages` callbacks (ids and chat named after the road) one after the other on the latest connection
// and times each.
bool drive(fakes::DingtalkFake& dt, const std::string& road, std::size_t messages, Figures& f) {
    // The webhook handler and the loop below both use posted, so each takes this lock.
    std::mutex mutex;
    std::vector<BenchClock::time_point> posted;
    dt.on_webhook([&](const fakes::RecordedRequest&) {
        std::lock_guard lock(mutex);
        posted.push_back(BenchClock::now());
    });
    const std::string hook = dt.webhook_url();
    for (std::size_t i = 0; i < messages; ++i) {
        const std::string frame = fakes::DingtalkFake::text_callback(
            road + std::to_string(i), "c-" + road, "第 " + std::to_string(i) + " 条", "staff_owner", hook);
        // The count is read before sending, so an acknowledgement that comes back very quickly is
        // still seen as a new one by the wait below.
        const std::size_t acks_before = dt.acks().size();
        // The clock starts after the frame text is built, which keeps that work out of both
        // figures.
        const auto sent = BenchClock::now();
        if (!dt.ws.send_text(frame)) {
            std::fprintf(stderr, "message %zu: no connection to send on\n", i);
            return false;
        }
        if (!dt.wait_for_acks(acks_before + 1)) {
            std::fprintf(stderr, "message %zu: no acknowledgement\n", i);
            return false;
        }
        // Taken once the wait returns, so the acknowledgement figure includes waking this thread.
        // The POST time is taken inside the webhook handler instead.
        const auto acked = BenchClock::now();
        std::lock_guard lock(mutex);
        // By the time message i is acknowledged there must be exactly i + 1 POSTs in all. A
        // missing reply, a doubled one, or one sent after its acknowledgement ends the run here.
        if (posted.size() != i + 1) {
            std::fprintf(stderr, "message %zu: %zu posts, ack %s\n", i, posted.size(),
                         dt.acks().back().c_str());
            return false;
        }
        // The check above makes the last entry this message's own POST.
        f.to_post_ms.push_back(std::chrono::duration<double, std::milli>(posted.back() - sent).count());
        f.to_ack_ms.push_back(std::chrono::duration<double, std::milli>(acked - sent).count());
    }
    dt.on_webhook(nullptr);
    // Counts every POST this fake has received. Each road creates its own fake, so the roads do
    // not mix, and a late extra POST still makes the comparison below fail.
    f.posts = dt.webhook_posts().size();
    return f.posts == messages;
}

// Runs the relay worker directly on its own thread, with a stop watch pair for shutdown: the
// receiver moves into the worker and the sender stays here. No model or engine turn takes part.
bool run_worker_road(std::size_t messages, Figures& f) {
    fakes::DingtalkFake dt;
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dt.base_url().c_str(), 1);
    auto [sender, receiver] = util::make_stop_watch();
    remote_chat::runtime_mark_started("agent", std::nullopt, "auto_all", "dingtalk", sender);
    auto task = std::make_shared<remote_chat::RelayWorkerTask>();
    remote_chat::RelayWorkerConfig config{.app_id = "ding_x",
                                          .app_secret = "sec-7d",
                                          .open_base_url = dt.base_url(),
                                          .relay_mode = "agent",
                                          .allowed_sender_ids = {"staff_owner"}};
    std::thread worker([&, receiver = std::move(receiver)]() mutable {
        // The turn callback returns a fixed reply at once, so what is timed is the relay's work
        // around it.
        remote_chat::handler::run_relay_worker_dingtalk(config, std::move(receiver), task, [](const auto&) {
            return remote_chat::handler::RelayTurnResult{
                .ok = true, .has_data = true, .reply = "你好", .session_id = "s1", .error = {}};
        });
    });
    // drive sends on an open connection, so the worker must have connected to the fake first. If
    // it has not, drive is skipped and the road fails.
    const bool ok = dt.ws.wait_for_connections(1) && drive(dt, "worker", messages, f);
    // Stop and join happen even when drive failed. The thread uses config and task by reference,
    // and destroying a joinable std::thread would end the process.
    sender.send(true);
    worker.join();
    remote_chat::stop_runtime_for_storage_reset();
    return ok;
}

// Sets up what the start command needs before calling it: a provider, the model for both roles,
// and a relay store with the encrypted secret. Any step that fails ends the road before a message
// is sent.
bool run_engine_road(std::size_t messages, Figures& f) {
    fakes::DingtalkFake dt;
    fakes::ProviderFake model;
    // One scripted stream: the text, the token usage and the end marker.
    model.answer(fakes::Response::sse(
        {{fakes::openai_sse::text("你好")}, {fakes::openai_sse::usage(7, 3)}, {fakes::openai_sse::kDone}}));
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dt.base_url().c_str(), 1);
    using config::types::ApiProtocol;
    if (!config::settings::add_provider("fake", "sk-bench-key-123456", ApiProtocol::OpenAI, model.base_url(),
                                        {config::types::ModelEntry{"m1"}}, {})
             .ok())
        return false;
    for (const char* role : {"general", "pro"})
        if (!config::settings::switch_role(role, "fake", ApiProtocol::OpenAI, "m1").ok()) return false;
    auto secret = config::crypto::encrypt_key("sec-7d");
    if (!secret.ok()) return false;
    remote_chat::RemoteChatStore store;
    store.dingtalk_stream = remote_chat::RelayStoredConfig{.app_id = "ding_x",
                                                           .encrypted_app_secret = *secret,
                                                           .open_base_url = dt.base_url(),
                                                           .relay_mode = "chat",
                                                           .allowed_sender_ids = {"staff_owner"}};
    if (!remote_chat::save_remote_chat_store(store).ok()) return false;
    auto started = testing_rig::call("start_dingtalk_remote_relay_cmd", {{"req", app::Json::object()}});
    if (!started.ok()) {
        std::fprintf(stderr, "start failed: %s\n", started.body.c_str());
        return false;
    }
    const bool ok = drive(dt, "engine", messages, f);
    // Each message must cost exactly one model request, so a repeated or skipped turn fails the
    // road even if the POST count is right.
    if (model.requests().size() != messages) {
        std::fprintf(stderr, "model requests %zu of %zu\n", model.requests().size(), messages);
        return false;
    }
    (void)testing_rig::call("stop_dingtalk_remote_relay_cmd");
    return ok;
}

}  // namespace

// Exit status is 0 when each chosen road passed, 1 when one failed, and 2 for bad arguments or
// when the temporary home cannot be made.
int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "both";
    std::size_t messages = 200;
    bool usable = argc <= 3 && (which == "worker" || which == "engine" || which == "both");
    if (usable && argc > 2) {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(argv[2], &end, 10);
        // strtoul alone would accept a sign or leading spaces and turn "-5" into a huge number, so
        // the first character must be a digit. The other tests refuse "20x", values that overflow,
        // and 0.
        usable = argv[2][0] >= '0' && argv[2][0] <= '9' && *end == '\0' && errno == 0 && n > 0;
        messages = static_cast<std::size_t>(n);
    }
    if (!usable) {
        std::fprintf(stderr, "usage: dingtalk_relay_bench [worker|engine|both] [messages]\n");
        return 2;
    }
    char tmpl[] = "/tmp/vexalo-relay-bench-XXXXXX";
    const char* home = mkdtemp(tmpl);
    if (home == nullptr) return 2;
    // HOME and the master key are set before either road runs, so that the settings they save go
    // under the temporary directory.
    setenv("HOME", home, 1);
    setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(32, '\x09')).c_str(), 1);
    int status = 0;
    // A failure here is remembered but does not stop the engine road, and the figures gathered so
    // far are still reported.
    if (which == "worker" || which == "both") {
        Figures f;
        if (!run_worker_road(messages, f)) status = 1;
        report("worker", f, messages);
    }
    if (which == "engine" || which == "both") {
        Figures f;
        if (!run_engine_road(messages, f)) status = 1;
        report("engine", f, messages);
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up leaves the exit status as it was.
    std::filesystem::remove_all(home, ec);
    if (status != 0) std::fprintf(stderr, "FAILED: a message was not relayed once\n");
    return status;
}
