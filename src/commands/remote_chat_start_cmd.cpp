// The relay start commands (Feishu and DingTalk): checks the stored settings, settles the relay mode, marks the
// runtime started, spawns the worker and waits until it reports a stable connection. The worker's
// turn is the window's streamed chat turn.
#include <mutex>

#include "app/dispatch.hpp"
#include "app/runtime.hpp"
#include "engine/chat.hpp"
#include "engine/turn.hpp"
#include "commands/register.hpp"
#include "config/crypto.hpp"
#include "config/unified.hpp"
#include "remote_chat/handler/dingtalk_worker.hpp"
#include "remote_chat/handler/feishu_worker.hpp"
#include "remote_chat/relay_mode.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"
#include "util/text.hpp"

namespace commands {

namespace {

using remote_chat::handler::RelayTurnRequest;
using remote_chat::handler::RelayTurnResult;

struct StartRelayRequest {
    std::optional<std::string> mode;
};

util::Result<StartRelayRequest> read_start_request(const app::Json& v, const char* record) {
    if (!v.is_object())
        return util::err("invalid type: " + std::string(v.type_name()) + ", expected struct " + record);
    StartRelayRequest r;
    auto it = v.find("mode");
    if (it != v.end() && !it->is_null()) {
        if (!it->is_string())
            return util::err("invalid type: " + std::string(it->type_name()) + ", expected a string");
        r.mode = it->get<std::string>();
    }
    return r;
}

// One relayed message as a streamed chat turn of the window.
RelayTurnResult relay_chat_turn(const app::AppHandle& app, const RelayTurnRequest& turn) {
    engine::ChatAssistantRequest request;
    request.content = turn.content;
    request.mode = turn.mode;
    request.session_id = turn.session_id;
    for (const auto& h : turn.history) request.history.push_back({h.role, h.content});
    request.source = engine::ChatSourceContext{.source = turn.source.source,
                                             .source_label = turn.source.source_label,
                                             .source_platform = turn.source.source_platform,
                                             .source_chat_id = turn.source.source_chat_id,
                                             .source_message_id = turn.source.source_message_id,
                                             .source_event_id = turn.source.source_event_id,
                                             .sender_allowed = turn.sender_allowed};
    app::ApiResponse response = engine::chat_assistant_stream_inner(app, request);
    RelayTurnResult result;
    result.ok = response.ok;
    result.error = response.error;
    if (response.data.is_object()) {
        result.has_data = true;
        result.reply = response.data.value("reply", "");
        if (response.data.contains("session_id") && response.data["session_id"].is_string())
            result.session_id = response.data["session_id"].get<std::string>();
    }
    return result;
}

// Two starts never interleave: the second sees the first's relay running.
std::mutex& relay_start_mutex() {
    static std::mutex m;
    return m;
}

// What differs between the two platforms' start commands.
struct StartPlatform {
    remote_chat::Platform platform;
    const char* key;
    const char* label;
    const char* missing_table;
    const char* incomplete;
    const char* other_running;
    const char* decrypt_prefix;
    void (*run)(remote_chat::RelayWorkerConfig, util::StopReceiver, std::shared_ptr<remote_chat::RelayWorkerTask>,
                remote_chat::handler::TurnRunner);
};

const StartPlatform kFeishuStart{remote_chat::Platform::Feishu,
                                 "feishu",
                                 "飞书",
                                 "尚未完成飞书 WebSocket 接入，请先在本页完成接入配置",
                                 "飞书配置不完整，请重新接入",
                                 "当前已运行钉钉远程处理，请先停止后再启动飞书",
                                 "读取已保存 App Secret 失败: ",
                                 &remote_chat::handler::run_relay_worker};

const StartPlatform kDingtalkStart{
    remote_chat::Platform::Dingtalk,
    "dingtalk",
    "钉钉",
    "尚未完成钉钉 Stream 接入，请先在本页完成接入配置",
    "钉钉配置不完整，请重新接入",
    "当前已运行飞书远程处理，请先停止后再启动钉钉",
    "读取已保存 AppSecret（Client Secret）失败: ",
    [](remote_chat::RelayWorkerConfig config, util::StopReceiver stop,
       std::shared_ptr<remote_chat::RelayWorkerTask> task, remote_chat::handler::TurnRunner turn) {
        remote_chat::handler::run_relay_worker_dingtalk(std::move(config), std::move(stop), std::move(task),
                                                        std::move(turn));
    }};

app::ApiResponse start_remote_relay(const StartPlatform& p, const app::AppHandle& app, const StartRelayRequest& req) {
    std::unique_lock start_lock(relay_start_mutex());

    auto store = remote_chat::load_remote_chat_store();
    if (!store) return remote_chat::error("读取远程接入配置失败: " + store.error());
    const auto& stored = p.platform == remote_chat::Platform::Feishu ? store->feishu_websocket : store->dingtalk_stream;
    if (!stored) return remote_chat::error(p.missing_table);
    auto table = *stored;
    if (util::is_blank(table.app_id) || util::is_blank(table.encrypted_app_secret))
        return remote_chat::error(p.incomplete);
    const std::string requested =
        remote_chat::normalize_relay_mode(req.mode ? req.mode : std::optional(table.relay_mode));

    auto running = remote_chat::current_running_relay_platform();
    if (running == p.key)
        return app::ApiResponse::success(to_json(remote_chat::with_start_result(
            remote_chat::runtime_snapshot(true, requested, p.key), "already_running")));
    if (running) return remote_chat::error(p.other_running);

    std::string stored_mode = table.relay_mode;
    if (remote_chat::maybe_update_saved_relay_mode(stored_mode, requested)) {
        auto saved = remote_chat::update_platform_config(
            p.platform, [&](std::optional<remote_chat::RelayStoredConfig>& t) -> util::Result<bool> {
                if (!t) return false;
                t->relay_mode = stored_mode;
                return true;
            });
        if (!saved) return remote_chat::error(saved.error());
    }
    auto secret = config::crypto::decrypt_key(table.encrypted_app_secret);
    if (!secret) return remote_chat::error(p.decrypt_prefix + secret.error());

    auto [sender, receiver] = util::make_stop_watch();
    const auto resolution = remote_chat::resolve_relay_mode(requested);
    const std::string approval = config::unified::load_config().general.approval_mode;
    remote_chat::runtime_mark_started(resolution.effective_mode, resolution.reason, approval, p.key,
                                      std::move(sender));

    remote_chat::RelayWorkerConfig config{.app_id = table.app_id,
                                          .app_secret = std::move(*secret),
                                          .open_base_url = table.open_base_url,
                                          .relay_mode = resolution.effective_mode,
                                          .allowed_sender_ids = table.allowed_sender_ids};
    auto task = std::make_shared<remote_chat::RelayWorkerTask>();
    remote_chat::runtime_set_worker(task);
    auto stop = std::make_shared<util::StopReceiver>(std::move(receiver));
    app::runtime::spawn_blocking([run = p.run, config = std::move(config), stop, task, app]() mutable {
        run(std::move(config), std::move(*stop), task,
            [app](const RelayTurnRequest& t) { return relay_chat_turn(app, t); });
    });
    start_lock.unlock();

    auto waited = remote_chat::wait_for_relay_connected(std::chrono::seconds(12), p.label);
    if (!waited) {
        (void)remote_chat::stop_remote_relay(p.platform);
        return remote_chat::error("远程处理启动失败：" + waited.error());
    }
    return app::ApiResponse::success(to_json(
        remote_chat::with_start_result(remote_chat::runtime_snapshot(true, requested, p.key), "started")));
}

app::ApiResponse start_feishu_remote_relay_cmd(const app::Args& args) {
    return start_remote_relay(kFeishuStart, args.app(), args.record<StartRelayRequest>(1));
}

app::ApiResponse start_dingtalk_remote_relay_cmd(const app::Args& args) {
    return start_remote_relay(kDingtalkStart, args.app(), args.record<StartRelayRequest>(1));
}

}  // namespace

void register_remote_chat_start_commands(app::CommandTable& table) {
    using namespace app;
    table.add_async("start_feishu_remote_relay_cmd",
                    {arg::app_handle(), arg::record<StartRelayRequest>("req",
                                                                        [](const Json& v) {
                                                                            return read_start_request(
                                                                                v, "StartFeishuRemoteRelayRequest");
                                                                        })},
                    start_feishu_remote_relay_cmd);
    table.add_async("start_dingtalk_remote_relay_cmd",
                    {arg::app_handle(), arg::record<StartRelayRequest>("req",
                                                                        [](const Json& v) {
                                                                            return read_start_request(
                                                                                v, "StartDingtalkRemoteRelayRequest");
                                                                        })},
                    start_dingtalk_remote_relay_cmd);
}

}  // namespace commands
