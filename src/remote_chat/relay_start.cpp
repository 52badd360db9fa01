/*
 * Turns a start request into a running worker in two phases. Under the start mutex it checks the
 * stored settings, saves a changed mode, decrypts the secret, marks the shared runtime started and
 * hands the worker to the blocking pool. It then releases the mutex and polls the runtime until
 * the worker's connection has held or the wait fails, in which case the relay is stopped again. A
 * constant table per platform supplies the texts and the worker entry, so both platforms take the
 * same path.
 */
#include "remote_chat/relay_start.hpp"

#include <memory>
#include <mutex>

#include "app/runtime.hpp"
#include "config/crypto.hpp"
#include "config/unified.hpp"
#include "remote_chat/handler/dingtalk_worker.hpp"
#include "remote_chat/handler/feishu_worker.hpp"
#include "remote_chat/relay_mode.hpp"
#include "util/text.hpp"

namespace remote_chat {

namespace {

// Two starts never interleave: the second sees the first's relay running.
std::mutex& relay_start_mutex() {
    static std::mutex m;
    return m;
}

// What differs between the two platforms' starts.
struct StartPlatform {
    Platform platform;
    // Compared with current_running_relay_platform(), so it must be spelled as
    // normalize_remote_platform returns it; otherwise a running relay would be taken for the other
    // platform's.
    const char* key;
    const char* label;
    const char* missing_table;
    const char* incomplete;
    const char* other_running;
    const char* decrypt_prefix;
    // A plain function pointer, so an entry must be a function or a lambda without captures.
    void (*run)(RelayWorkerConfig, util::StopReceiver, std::shared_ptr<RelayWorkerTask>, handler::TurnRunner);
};

const StartPlatform kFeishuStart{Platform::Feishu,
                                 "feishu",
                                 "飞书",
                                 "尚未完成飞书 WebSocket 接入，请先在本页完成接入配置",
                                 "飞书配置不完整，请重新接入",
                                 "当前已运行钉钉远程处理，请先停止后再启动飞书",
                                 "读取已保存 App Secret 失败: ",
                                 &handler::run_relay_worker};

const StartPlatform kDingtalkStart{Platform::Dingtalk,
                                   "dingtalk",
                                   "钉钉",
                                   "尚未完成钉钉 Stream 接入，请先在本页完成接入配置",
                                   "钉钉配置不完整，请重新接入",
                                   "当前已运行飞书远程处理，请先停止后再启动钉钉",
                                   "读取已保存 AppSecret（Client Secret）失败: ",
                                   [](RelayWorkerConfig config, util::StopReceiver stop,
                                      std::shared_ptr<RelayWorkerTask> task, handler::TurnRunner turn) {
                                       handler::run_relay_worker_dingtalk(std::move(config), std::move(stop),
                                                                          std::move(task), std::move(turn));
                                   }};

}  // namespace

util::Result<FeishuRemoteRelayStatusResponse> start_relay(Platform platform,
                                                          const std::optional<std::string>& mode,
                                                          handler::TurnRunner turn) {
    const StartPlatform& p = platform == Platform::Feishu ? kFeishuStart : kDingtalkStart;
    std::unique_lock start_lock(relay_start_mutex());

    auto store = VX_TRY_PREFIXED("读取远程接入配置失败: ", load_remote_chat_store());
    const auto& stored = p.platform == Platform::Feishu ? store.feishu_websocket : store.dingtalk_stream;
    if (!stored) return util::err(p.missing_table);
    auto table = *stored;
    if (util::is_blank(table.app_id) || util::is_blank(table.encrypted_app_secret))
        return util::err(p.incomplete);
    // A given mode wins over the stored one. This is the mode asked for; the one the worker runs
    // with is settled later by resolve_relay_mode.
    const std::string requested = normalize_relay_mode(mode ? mode : std::optional(table.relay_mode));

    // The running check comes before anything is saved or decrypted, so a repeated start changes
    // neither the settings nor the live run.
    auto running = current_running_relay_platform();
    if (running == p.key)
        return with_start_result(runtime_snapshot(true, requested, p.key), "already_running");
    if (running) return util::err(p.other_running);

    std::string stored_mode = table.relay_mode;
    // Only stored_mode, a local copy, is changed by this call; the update below writes it to the
    // store.
    if (maybe_update_saved_relay_mode(stored_mode, requested)) {
        VX_TRY(update_platform_config(p.platform,
                                      [&](std::optional<RelayStoredConfig>& t) -> util::Result<bool> {
                                          // A table removed since the load above is not created
                                          // anew.
                                          if (!t) return false;
                                          t->relay_mode = stored_mode;
                                          return true;
                                      }));
    }
    // Decrypted before the runtime is marked started, so a failure returns without leaving a run
    // marked that has no worker. A changed relay mode is already saved by then.
    auto secret = VX_TRY_PREFIXED(p.decrypt_prefix, config::crypto::decrypt_key(table.encrypted_app_secret));

    auto [sender, receiver] = util::make_stop_watch();
    const auto resolution = resolve_relay_mode(requested);
    const std::string approval = config::unified::load_config().general.approval_mode;
    // Must come before the spawn: it clears connected and last_error, which would wipe an early
    // report from the worker, and the wait below gives up as soon as running is false.
    runtime_mark_started(resolution.effective_mode, resolution.reason, approval, p.key, std::move(sender));

    RelayWorkerConfig config{.app_id = table.app_id,
                             .app_secret = std::move(secret),
                             .open_base_url = table.open_base_url,
                             .relay_mode = resolution.effective_mode,
                             .allowed_sender_ids = table.allowed_sender_ids};
    auto task = std::make_shared<RelayWorkerTask>();
    // Stored before the spawn, so a stop that arrives while the worker is still queued finds a
    // task to cancel.
    runtime_set_worker(task);
    auto stop = std::make_shared<util::StopReceiver>(std::move(receiver));
    // The closure moves its config, receiver and turn runner into the worker, so it can run only
    // once.
    app::runtime::spawn_blocking(
        [run = p.run, config = std::move(config), stop, task, turn = std::move(turn)]() mutable {
            run(std::move(config), std::move(*stop), task, std::move(turn));
        });
    // Released before the wait, so a second start gets its answer at once instead of blocking for
    // up to 12 seconds.
    start_lock.unlock();

    auto waited = wait_for_relay_connected(std::chrono::seconds(12), p.label);
    if (!waited) {
        (void)stop_remote_relay(p.platform);
        // The text comes from the wait's own error, which was set before the stop and is not
        // affected by it.
        return util::prefixed("远程处理启动失败：", waited.take_error());
    }
    return with_start_result(runtime_snapshot(true, requested, p.key), "started");
}

}  // namespace remote_chat
