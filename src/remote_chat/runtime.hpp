#pragma once
// The one process-wide relay runtime: whether a relay runs and for which platform, whether it is
// connected, its mode, counters, last error and the memory log, plus the running worker's stop
// sender and handle. Every operation holds the runtime lock only for its own short change and
// releases it before writing a log record. The status commands read it; the stop commands and the
// full reset stop the worker through it. Safe on any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "remote_chat/relay_log.hpp"
#include "remote_chat/settings_store.hpp"
#include "util/result.hpp"
#include "util/stop_watch.hpp"

namespace remote_chat {

// The running worker as the runtime holds it. Cancelling tells the worker it was stopped from
// outside: it abandons what it is doing and ends without marking the runtime stopped (the stopper
// did that).
class RelayWorkerTask {
  public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

  private:
    std::atomic<bool> cancelled_{false};
};

struct FeishuRemoteRelayStatusResponse {
    bool configured = false;
    bool running = false;
    bool connected = false;
    std::string relay_mode;
    std::optional<std::string> relay_mode_reason;
    std::optional<std::string> start_result;
    std::string approval_mode;
    std::optional<std::string> started_at;
    std::optional<std::string> last_event_at;
    std::optional<std::string> last_reply_at;
    std::optional<std::string> last_error;
    std::optional<std::string> last_message_preview;
    std::uint64_t processed_messages = 0;
    std::uint64_t ignored_messages = 0;
    std::uint32_t reconnect_count = 0;
    std::vector<FeishuRemoteRelayLogItem> recent_logs;  // newest first
};
constexpr auto record_fields(app::RecordTag<FeishuRemoteRelayStatusResponse>) {
    using R = FeishuRemoteRelayStatusResponse;
    return app::table<R>(
        "RemoteRelayStatus", app::field<&R::configured>("configured"), app::field<&R::running>("running"),
        app::field<&R::connected>("connected"), app::field<&R::relay_mode>("relay_mode"),
        app::field<&R::relay_mode_reason>("relay_mode_reason"), app::field<&R::start_result>("start_result"),
        app::field<&R::approval_mode>("approval_mode"), app::field<&R::started_at>("started_at"),
        app::field<&R::last_event_at>("last_event_at"), app::field<&R::last_reply_at>("last_reply_at"),
        app::field<&R::last_error>("last_error"), app::field<&R::last_message_preview>("last_message_preview"),
        app::field<&R::processed_messages>("processed_messages"),
        app::field<&R::ignored_messages>("ignored_messages"), app::field<&R::reconnect_count>("reconnect_count"),
        app::field<&R::recent_logs>("recent_logs"));
}
app::OrderedJson to_json(const FeishuRemoteRelayStatusResponse& status);

void runtime_set_worker(std::shared_ptr<RelayWorkerTask> worker);
void runtime_mark_started(const std::string& relay_mode, const std::optional<std::string>& relay_mode_reason,
                          const std::string& approval_mode, const std::string& platform,
                          util::StopSender stop_sender);
void runtime_mark_stopped();
void runtime_set_connected(bool connected, std::string_view note);
void runtime_record_error(std::string_view message);
void runtime_record_processed(std::string_view text);
void runtime_record_ignored();
void runtime_record_reply();
void runtime_set_reconnect_count(std::uint32_t count);
void runtime_replace_logs(const std::vector<FeishuRemoteRelayLogItem>& records);

// The running relay's platform ("feishu" or "dingtalk"); nothing when none runs.
std::optional<std::string> current_running_relay_platform();
// While no relay runs: the stored mode becomes the normalised requested mode when they differ.
bool maybe_update_saved_relay_mode(std::string& stored_mode, const std::optional<std::string>& requested);

FeishuRemoteRelayStatusResponse runtime_snapshot(bool configured,
                                                 const std::optional<std::string>& stored_mode,
                                                 std::string_view platform);
FeishuRemoteRelayStatusResponse with_start_result(FeishuRemoteRelayStatusResponse status,
                                                  std::optional<std::string> start_result);

// The stop command: signals and cancels whichever worker runs, logs "收到停止指令" for `platform`
// (the command's own platform) and returns that platform's now idle status.
FeishuRemoteRelayStatusResponse stop_remote_relay(Platform platform);
// Before the full data reset: stops the worker and puts back the initial state, without a record.
void stop_runtime_for_storage_reset();

// What the connection wait of the start commands polls.
struct RuntimeConnectionView {
    bool running = false;
    bool connected = false;
    std::optional<std::string> last_error;
};
RuntimeConnectionView runtime_connection_view();

// Polls the runtime (at once, then every 200 ms) until it has said connected for 0.8 s; fails when
// the relay stops ("远程处理服务未运行" or its last error) or after `timeout` with
// "在 N 秒内未建立<label>长连接：" + the last error (or "未收到成功建连信号").
util::Status wait_for_relay_connected(std::chrono::seconds timeout, const std::string& label);

namespace detail {
// For the relay log: the running platform for new records, the memory log, the last error.
std::optional<std::string> runtime_platform();
void runtime_append_log(const FeishuRemoteRelayLogItem& record);
std::vector<FeishuRemoteRelayLogItem> runtime_memory_log();
void runtime_set_last_error(std::string message);
}  // namespace detail

}  // namespace remote_chat
