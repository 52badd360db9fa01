// The relay runtime record behind one mutex. Setters change it under the lock and write their log
// record after releasing it (the log takes the lock again for the memory log).
#include "remote_chat/runtime.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "config/unified.hpp"
#include "remote_chat/relay_mode.hpp"
#include "remote_chat/text.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace remote_chat {

namespace {

constexpr std::size_t kMemoryLogLimit = 240;

// The counters, times, last error and preview belong to one run and are reset by
// runtime_mark_started. The memory log carries over from run to run.
struct RelayRuntimeState {
    bool running = false;
    bool connected = false;
    // Kept after a stop, so detail::runtime_platform still names the last run's platform.
    std::string platform;
    std::string relay_mode;
    std::optional<std::string> relay_mode_reason;
    std::string approval_mode;
    std::optional<std::string> started_at;
    std::optional<std::string> last_event_at;
    std::optional<std::string> last_reply_at;
    std::optional<std::string> last_error;
    std::optional<std::string> last_message_preview;
    std::uint64_t processed_messages = 0;
    std::uint64_t ignored_messages = 0;
    std::uint32_t reconnect_count = 0;
    // Oldest at the front; runtime_snapshot reverses the order for its answer.
    std::deque<FeishuRemoteRelayLogItem> logs;
    std::optional<util::StopSender> stop_sender;
    std::shared_ptr<RelayWorkerTask> worker;
};

using Runtime = util::Guarded<RelayRuntimeState>;

// FEISHU_RELAY_RUNTIME: created on first use, lives until the process ends.
Runtime& runtime() {
    // Never deleted, so no static destructor can take the state away from a worker thread still
    // using it at exit.
    static Runtime* r = new Runtime();
    return *r;
}

// Runs f under the lock. f must not call a log function or another setter, since these take the
// lock again. The plain auto return type hands the result back by value, so no reference into the
// state gets out.
template <class F>
auto with_state(F&& f) {
    return runtime().with(std::forward<F>(f));
}

// Stays at the maximum instead of wrapping to 0.
void saturating_increment(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

// Sends true to a worker still listening, cancels its task and drops both handles; clears the
// flags. The sender and handle are released after the lock.
void stop_worker_locked(RelayRuntimeState& s, std::optional<util::StopSender>& sender,
                        std::shared_ptr<RelayWorkerTask>& worker) {
    sender = std::move(s.stop_sender);
    // Moving from an optional leaves it holding a moved-from sender, so it has to be emptied
    // explicitly.
    s.stop_sender.reset();
    worker = std::move(s.worker);
    s.worker.reset();
    s.running = false;
    s.connected = false;
}

// The second half of a stop, called with the lock released. The stop signal goes out before the
// cancel, and either handle may be absent, as when nothing was running.
void finish_stop(std::optional<util::StopSender>& sender, std::shared_ptr<RelayWorkerTask>& worker) {
    if (sender && sender->has_receiver()) sender->send(true);
    if (worker) worker->cancel();
    sender.reset();
    worker.reset();
}

// What a platform without a running relay reports: the mode a start would get under the present
// settings, with counters and times at their defaults. It reads the configuration, so it is called
// outside the lock.
FeishuRemoteRelayStatusResponse idle_status(bool configured, const std::optional<std::string>& stored_mode) {
    auto resolution = resolve_relay_mode(stored_mode);
    FeishuRemoteRelayStatusResponse r;
    r.configured = configured;
    r.relay_mode = resolution.effective_mode;
    r.relay_mode_reason = resolution.reason;
    r.approval_mode = config::unified::load_config().general.approval_mode;
    return r;
}

}  // namespace

app::OrderedJson to_json(const FeishuRemoteRelayStatusResponse& s) {
    return app::to_answer_json(s);
}

// Swaps the handle under the lock and lets the old one go after it, so a last reference is not
// destroyed while the lock is held. It does not call cancel on the old task.
void runtime_set_worker(std::shared_ptr<RelayWorkerTask> worker) {
    std::shared_ptr<RelayWorkerTask> previous;
    with_state([&](RelayRuntimeState& s) {
        previous = std::move(s.worker);
        s.worker = std::move(worker);
    });
}

// Begins a run with fresh counters and no error. The worker handle is left alone here; start_relay
// sets it next through runtime_set_worker.
void runtime_mark_started(const std::string& relay_mode, const std::optional<std::string>& relay_mode_reason,
                          const std::string& approval_mode, const std::string& platform,
                          util::StopSender stop_sender) {
    std::optional<util::StopSender> previous;
    with_state([&](RelayRuntimeState& s) {
        s.running = true;
        s.connected = false;
        s.relay_mode = relay_mode;
        s.relay_mode_reason = relay_mode_reason;
        s.approval_mode = approval_mode;
        s.platform = platform;
        s.started_at = util::time_format::rfc3339_utc_now();
        s.last_event_at.reset();
        s.last_reply_at.reset();
        s.last_error.reset();
        s.last_message_preview.reset();
        s.processed_messages = 0;
        s.ignored_messages = 0;
        s.reconnect_count = 0;
        previous = std::move(s.stop_sender);
        s.stop_sender = std::move(stop_sender);
    });
    previous.reset();  // closes the earlier run's channel when it was its last sender
    runtime_push_system_log("远程处理已启动，模式：" + relay_mode, "started");
    // A reason is present only when resolve_relay_mode turned an agent request into chat, so this
    // second record marks a changed mode.
    if (relay_mode_reason) runtime_push_system_log(*relay_mode_reason, "mode_adjusted");
}

// Only drops the handles, without the signal and cancel of stop_remote_relay. last_error stays,
// which lets wait_for_relay_connected say why the run ended.
void runtime_mark_stopped() {
    std::optional<util::StopSender> sender;
    std::shared_ptr<RelayWorkerTask> worker;
    with_state([&](RelayRuntimeState& s) {
        s.running = false;
        s.connected = false;
        sender = std::move(s.stop_sender);
        s.stop_sender.reset();
        worker = std::move(s.worker);
        s.worker.reset();
    });
    sender.reset();
    worker.reset();
    runtime_push_system_log("远程处理服务已停止", "stopped");
}

void runtime_set_connected(bool connected, std::string_view note) {
    with_state([&](RelayRuntimeState& s) { s.connected = connected; });
    // Only a gained connection is logged; when connected is false the note is not used.
    if (connected) runtime_push_system_log(note, "connected");
}

// Records the error without touching running or connected; ending the run is a separate call.
void runtime_record_error(std::string_view message) {
    with_state([&](RelayRuntimeState& s) { s.last_error = std::string(message); });
    runtime_push_log("error", std::nullopt, std::nullopt, std::nullopt, message, "error");
}

void runtime_record_processed(std::string_view text) {
    // Time and preview are made before the lock is taken, which keeps the locked part down to the
    // assignments.
    auto now = util::time_format::rfc3339_utc_now();
    auto preview = preview_text(text, 120);
    with_state([&](RelayRuntimeState& s) {
        saturating_increment(s.processed_messages);
        s.last_event_at = now;
        s.last_message_preview = preview;
    });
}

// Counts only: last_event_at and the preview keep describing the last processed message.
void runtime_record_ignored() {
    with_state([](RelayRuntimeState& s) { saturating_increment(s.ignored_messages); });
}

void runtime_record_reply() {
    auto now = util::time_format::rfc3339_utc_now();
    with_state([&](RelayRuntimeState& s) { s.last_reply_at = now; });
}

void runtime_set_reconnect_count(std::uint32_t count) {
    with_state([&](RelayRuntimeState& s) { s.reconnect_count = count; });
}

void runtime_replace_logs(const std::vector<FeishuRemoteRelayLogItem>& records) {
    with_state([&](RelayRuntimeState& s) {
        s.logs.clear();
        // Keeps the newest records: with 300 the first 60 are skipped, with 240 or fewer none. The
        // size test also keeps the unsigned subtraction from wrapping.
        const std::size_t skip = records.size() > kMemoryLogLimit ? records.size() - kMemoryLogLimit : 0;
        s.logs.assign(records.begin() + static_cast<std::ptrdiff_t>(skip), records.end());
    });
}

// Absent when nothing runs, and also when the stored platform name does not normalize.
std::optional<std::string> current_running_relay_platform() {
    return with_state([](RelayRuntimeState& s) -> std::optional<std::string> {
        if (!s.running) return std::nullopt;
        return normalize_remote_platform(s.platform);
    });
}

// Changes stored_mode in place and returns true when the caller has to save it: "chat" with
// "agent" requested becomes "agent". While a relay runs, nothing changes.
bool maybe_update_saved_relay_mode(std::string& stored_mode, const std::optional<std::string>& requested) {
    // The lock is released again when this returns. start_relay holds its start mutex around the
    // call, so no other start can slip in between.
    if (current_running_relay_platform()) return false;
    const std::string wanted = normalize_relay_mode(requested);
    // Both sides are normalized, so a mere difference in spelling does not cause a save.
    if (normalize_relay_mode(stored_mode) == wanted) return false;
    stored_mode = wanted;
    return true;
}

FeishuRemoteRelayStatusResponse runtime_snapshot(bool configured,
                                                 const std::optional<std::string>& stored_mode,
                                                 std::string_view platform) {
    // Built before the lock is taken because it reads the configuration, even though it goes
    // unused when the relay turns out to be running.
    auto idle = idle_status(configured, stored_mode);
    const std::string requested = normalize_conversation_platform(platform);
    std::optional<FeishuRemoteRelayStatusResponse> running =
        with_state([&](RelayRuntimeState& s) -> std::optional<FeishuRemoteRelayStatusResponse> {
            const std::string current = normalize_remote_platform(s.platform).value_or("feishu");
            // A relay running for the other platform gives the idle answer here, so its counters
            // and errors do not show up under this platform.
            if (!s.running || current != requested) return std::nullopt;
            FeishuRemoteRelayStatusResponse r;
            r.configured = configured;
            r.running = true;
            r.connected = s.connected;
            r.relay_mode = s.relay_mode;
            r.relay_mode_reason = s.relay_mode_reason;
            r.approval_mode = s.approval_mode;
            r.started_at = s.started_at;
            r.last_event_at = s.last_event_at;
            r.last_reply_at = s.last_reply_at;
            r.last_error = s.last_error;
            r.last_message_preview = s.last_message_preview;
            r.processed_messages = s.processed_messages;
            r.ignored_messages = s.ignored_messages;
            r.reconnect_count = s.reconnect_count;
            r.recent_logs.assign(s.logs.rbegin(), s.logs.rend());
            return r;
        });
    if (!running) {
        // Read from the file after the lock is released. The file is shared, so records of both
        // platforms can appear.
        idle.recent_logs = load_recent_persisted_logs();
        return idle;
    }
    if (running->recent_logs.empty()) running->recent_logs = load_recent_persisted_logs();
    return *running;
}

FeishuRemoteRelayStatusResponse with_start_result(FeishuRemoteRelayStatusResponse status,
                                                  std::optional<std::string> start_result) {
    status.start_result = std::move(start_result);
    return status;
}

// Signals the worker and returns without waiting for it to finish. Settings that fail to load do
// not prevent the stop; the answer then simply says not configured.
FeishuRemoteRelayStatusResponse stop_remote_relay(Platform platform) {
    auto saved = load_saved_config(platform);
    const bool configured = saved.ok() && is_configured(*saved);
    std::optional<std::string> stored_mode;
    if (saved.ok() && *saved) stored_mode = (*saved)->relay_mode;

    std::optional<util::StopSender> sender;
    std::shared_ptr<RelayWorkerTask> worker;
    // The handles are taken out under the lock and used after it, so signalling and cancelling
    // never run while the state is locked.
    with_state([&](RelayRuntimeState& s) { stop_worker_locked(s, sender, worker); });
    finish_stop(sender, worker);

    const std::string name = platform == Platform::Feishu ? "feishu" : "dingtalk";
    // The platform is passed explicitly because runtime_push_log would take it from the runtime
    // state, which may name none yet.
    push_log_for_platform(name, "system", std::nullopt, std::nullopt, std::nullopt, "收到停止指令",
                          "stopping");
    // The flags are already cleared, so this gives the idle answer unless a new start came in
    // meanwhile.
    return runtime_snapshot(configured, stored_mode, name);
}

// Stops the worker and returns the whole state to its defaults, memory log included. Unlike
// stop_remote_relay it writes no log record.
void stop_runtime_for_storage_reset() {
    std::optional<util::StopSender> sender;
    std::shared_ptr<RelayWorkerTask> worker;
    with_state([&](RelayRuntimeState& s) {
        stop_worker_locked(s, sender, worker);
        // Must follow stop_worker_locked: overwriting the state first would drop the sender and
        // task before they could be signalled and cancelled.
        s = RelayRuntimeState{};
    });
    finish_stop(sender, worker);
}

RuntimeConnectionView runtime_connection_view() {
    // All three fields are copied under one lock, so they belong to the same moment.
    return with_state([](RelayRuntimeState& s) {
        return RuntimeConnectionView{s.running, s.connected, s.last_error};
    });
}

// Polls every 200 ms and succeeds once the connection has been seen up for 800 ms. First seen at
// 1.0 s, it passes at about 1.8 s. First seen at 11.5 s of a 12 s limit, it has held only about
// 0.6 s when the limit passes, and the wait fails.
util::Status wait_for_relay_connected(std::chrono::seconds timeout, const std::string& label) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> connected_since;
    for (;;) {
        const auto view = runtime_connection_view();
        const auto now = std::chrono::steady_clock::now();
        if (view.connected) {
            if (!connected_since) connected_since = now;
            if (now - *connected_since >= std::chrono::milliseconds(800)) return {};
        } else {
            // A drop seen by a poll starts the 800 ms again; one that falls between two polls goes
            // unnoticed.
            connected_since.reset();
        }
        // The run ended, so the wait fails at once instead of using up the timeout.
        if (!view.running) return util::err(view.last_error.value_or("远程处理服务未运行"));
        if (now - start >= timeout) {
            // A blank error counts as none, so the message always ends in a cause.
            const bool has_error = view.last_error && !util::is_blank(*view.last_error);
            return util::err("在 " + std::to_string(timeout.count()) + " 秒内未建立" + label + "长连接：" +
                             (has_error ? *view.last_error : std::string("未收到成功建连信号")));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

namespace detail {

// Does not check running, unlike current_running_relay_platform, so it also answers after a stop.
std::optional<std::string> runtime_platform() {
    return with_state([](RelayRuntimeState& s) { return normalize_remote_platform(s.platform); });
}

void runtime_append_log(const FeishuRemoteRelayLogItem& record) {
    with_state([&](RelayRuntimeState& s) {
        // Adding and trimming share one lock: the 241st record pushes out the oldest, and no
        // reader sees more than the limit.
        s.logs.push_back(record);
        while (s.logs.size() > kMemoryLogLimit) s.logs.pop_front();
    });
}

// A copy, oldest first, the reverse of the order in runtime_snapshot.
std::vector<FeishuRemoteRelayLogItem> runtime_memory_log() {
    return with_state([](RelayRuntimeState& s) {
        return std::vector<FeishuRemoteRelayLogItem>(s.logs.begin(), s.logs.end());
    });
}

// Sets the error without logging it. The log reports its own failed file writes this way, and
// runtime_record_error would send it back into the same write.
void runtime_set_last_error(std::string message) {
    with_state([&](RelayRuntimeState& s) { s.last_error = std::move(message); });
}

}  // namespace detail

}  // namespace remote_chat
