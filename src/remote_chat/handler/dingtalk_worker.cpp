// The DingTalk worker's loop, its connection loop and the road of one bot message.
#include "remote_chat/handler/dingtalk_worker.hpp"

#include "network/websocket.hpp"
#include "remote_chat/protocol/dingtalk_api.hpp"
#include "remote_chat/relay_log.hpp"
#include "remote_chat/settings_store.hpp"
#include "remote_chat/text.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/url.hpp"

namespace remote_chat::handler {

namespace {

using DtClock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDingtalkPingPeriod{90};

void dt_log(const protocol::IncomingDingtalkMessage& m, std::string_view direction, std::string_view preview,
            std::string_view status, std::optional<std::string_view> chat = std::nullopt,
            std::optional<std::string_view> event = std::nullopt) {
    runtime_push_log(direction, chat ? *chat : std::string_view(m.chat_id), m.message_id,
                     event ? *event : std::string_view(m.event_id), preview, status);
}

void dt_save(const RelayConversationState& state, const RelayWorkerConfig& config) {
    if (auto s = persist_relay_conversation_state(state, config.relay_mode, "dingtalk"); !s)
        runtime_record_error(s.error());
}

std::string dt_sender_name(const protocol::IncomingDingtalkMessage& m) {
    if (m.sender_staff_id && !util::is_blank(*m.sender_staff_id)) return util::trim_copy(*m.sender_staff_id);
    if (m.sender_id && !util::is_blank(*m.sender_id)) return util::trim_copy(*m.sender_id);
    return "未知";
}

// Error texts of the webhook calls never carry the webhook's query.
std::string dt_clean(const std::string& text, const std::string& webhook) {
    return redact_urls(util::url::redact_query_values_in(text, webhook));
}

struct DtConnectionEnd {
    bool stopped = false;  // success: the stop signal, cancellation or a disconnect instruction
    std::string error;
    bool stayed_up = false;  // the connection was up for the keepalive's stable time
};

DtConnectionEnd relay_connection_loop_dingtalk(const std::string& url, const RelayWorkerConfig& config,
                                               const protocol::DingtalkPeerPolicy& policy,
                                               std::shared_ptr<RelayConversationState> state,
                                               const util::StopReceiver& stop, const RelayWorkerTask& task,
                                               const TurnRunner& turn) {
    auto connected = network::WebSocket::connect({.url = url}, &stop);
    if (!connected) {
        if (stop.should_stop() || task.cancelled()) return {true, ""};
        return {false, "钉钉 Stream 握手失败: " + util::url::redact_query_values_in(connected.error(), url)};
    }
    auto& ws = **connected;
    runtime_set_connected(true, "已连接钉钉 Stream");
    if (auto s = persist_dingtalk_last_connected_at(util::time_format::rfc3339_utc_now()); !s)
        runtime_record_error(s.error());

    const RelayKeepalive keepalive = relay_keepalive(kDingtalkPingPeriod);
    const DtClock::time_point up_since = DtClock::now();
    DtClock::time_point next_ping = DtClock::now();
    // Missed ticks are skipped, not sent in a burst.
    auto ping_if_due = [&]() -> std::optional<std::string> {
        if (DtClock::now() < next_ping) return std::nullopt;
        if (auto s = ws.ping(""); !s) return "发送 Ping 失败: " + s.error();
        next_ping = DtClock::now() + keepalive.ping;
        return std::nullopt;
    };
    // A peer that sent nothing at all (not even a pong) for the silence limit is gone.
    auto tick = [&]() -> std::optional<std::string> {
        if (DtClock::now() - ws.last_frame_at() >= keepalive.silence) return "钉钉 Stream 长连接无响应，已断开重连";
        return ping_if_due();
    };
    auto next_tick = [&] { return std::min(next_ping, ws.last_frame_at() + keepalive.silence); };
    auto stop_now = [&] { return stop.should_stop() || task.cancelled(); };
    auto ended = [&](bool stopped, std::string error) {
        return DtConnectionEnd{stopped, std::move(error), DtClock::now() - up_since >= keepalive.stable};
    };

    // Bot messages wait here for their turn (listed senders first); everything else is answered
    // as it arrives.
    struct Waiting {
        std::string message_id;
        std::string data;
        std::shared_ptr<protocol::IncomingDingtalkMessage> message;
    };
    RelayServeQueue<Waiting> waiting;
    std::size_t taken_in = 0;  // events taken in since a message was last served
    auto send_ack = [&](const std::string& message_id, std::int64_t code,
                        const std::string& data) -> std::optional<std::string> {
        const std::string ack = protocol::build_dingtalk_ack_text(
            message_id, code, code == 200 ? "OK" : "Internal Server Error", data);
        if (auto s = ws.send_text(ack); !s) return "发送钉钉 ACK 失败: " + s.error();
        return std::nullopt;
    };

    for (;;) {
        if (stop_now()) {
            (void)ws.close();
            return ended(true, "");
        }
        if (auto failed = tick()) return ended(false, *failed);
        // What has arrived is taken in before the next message is served (a bounded burst, so a
        // peer that never pauses cannot keep the queue from being served).
        using Kind = network::WebSocketEvent::Kind;
        network::WebSocketEvent event{.kind = Kind::Timeout};
        if (waiting.empty()) taken_in = 0;
        if (waiting.empty() || taken_in < kRelayIntakeBurst)
            event = ws.receive(waiting.empty() ? next_tick() : DtClock::now(), &stop);
        ++taken_in;
        if (event.kind == Kind::Timeout && !waiting.empty()) {
            taken_in = 0;
            Waiting next = std::move(*waiting.pop());
            auto message = next.message;
            auto end = run_while_serving(
                [message, config, state, turn] {
                    return handle_dingtalk_incoming_message(*message, config, *state, turn);
                },
                stop, stop_now, next_tick, tick);
            if (end.kind == ServedWorkEnd::Kind::Stopped) {
                (void)ws.close();
                return ended(true, "");
            }
            if (end.kind == ServedWorkEnd::Kind::TickFailed) return ended(false, end.error);
            if (auto failed = send_ack(next.message_id, end.result ? 200 : 500, next.data))
                return ended(false, *failed);
            continue;
        }
        if (event.kind == Kind::Stopped || event.kind == Kind::Timeout) continue;
        if (event.kind == Kind::Closed) return ended(false, "钉钉 Stream 连接已关闭");
        if (event.kind == Kind::Error) return ended(false, "钉钉 Stream 接收失败: " + event.data);
        if (event.kind == Kind::Binary && !util::is_valid_utf8(event.data)) continue;
        if (event.kind != Kind::Text && event.kind != Kind::Binary) continue;

        auto frame = protocol::parse_dingtalk_stream_frame(event.data);
        if (!frame)
            return ended(false, "解析钉钉 Stream 帧失败：" + preview_text(util::utf8_lossy(event.data), 180));
        if (protocol::is_dingtalk_disconnect(*frame)) {
            runtime_push_system_log("收到钉钉 disconnect 指令，准备重连", "disconnected");
            (void)ws.close();
            return ended(true, "");
        }
        auto message_id = protocol::dingtalk_frame_message_id(*frame);
        if (!message_id) continue;
        const std::string data = protocol::dingtalk_ack_data_text(*frame);
        std::int64_t code = 200;
        auto parsed = protocol::parse_dingtalk_incoming_message(*frame, policy);
        if (!parsed) {
            runtime_record_error(parsed.error());
            code = 500;
        } else if (!*parsed) {
            if (protocol::should_record_dingtalk_ignored(*frame)) {
                runtime_record_ignored();
                runtime_push_log("incoming", std::nullopt, std::nullopt, std::nullopt, "收到非机器人消息事件，已忽略",
                                 "ignored");
            }
        } else {
            auto message = std::make_shared<protocol::IncomingDingtalkMessage>(std::move(**parsed));
            const bool listed =
                is_listed_sender({message->sender_staff_id, message->sender_id}, config.allowed_sender_ids);
            const std::string sender = dt_sender_name(*message);
            const auto pushed = waiting.push(Waiting{*message_id, data, message}, listed, sender);
            if (pushed == RelayServeQueue<Waiting>::Pushed::Queued) continue;
            // Dropped: acknowledged, so the platform does not push it again.
            runtime_record_ignored();
            dt_log(*message, "incoming",
                   dropped_message_text(sender, pushed == RelayServeQueue<Waiting>::Pushed::SenderFull),
                   "dropped_queue_full");
        }
        if (auto failed = send_ack(*message_id, code, data)) return ended(false, *failed);
    }
}

}  // namespace

std::chrono::seconds dingtalk_reconnect_delay(std::uint32_t count) {
    return std::chrono::seconds(std::min<std::uint32_t>(count, 27) + 3);
}

bool handle_dingtalk_incoming_message(const protocol::IncomingDingtalkMessage& m, const RelayWorkerConfig& config,
                                      RelayConversationState& state, const TurnRunner& turn) {
    const std::string preview = build_payload_preview(m.text, m.message_type);
    // Tools only for listed senders: anyone who can message the bot would otherwise drive them.
    const bool allowed = is_listed_sender({m.sender_staff_id, m.sender_id}, config.allowed_sender_ids);
    if (state.seen_message_set.count(m.message_id)) {
        runtime_record_ignored();
        dt_log(m, "incoming", preview, "ignored_duplicate");
        return true;
    }
    if (auto pending = state.pending_replies.find(m.message_id); pending != state.pending_replies.end()) {
        const PendingRemoteReply stored = pending->second;
        const std::string event = stored.event_id.value_or(m.event_id);
        dt_log(m, "system", "检测到待重试回复，跳过本地重复处理并继续投递", "pending_reply_retrying", stored.chat_id,
               event);
        auto sent = protocol::send_dingtalk_reply_with_retry(m.session_webhook, stored.assistant_reply);
        if (!sent) {
            runtime_record_error("钉钉回复失败：" + dt_clean(sent.error(), m.session_webhook));
            dt_log(m, "error", "钉钉回复失败（待重试回复仍未投递）", "reply_failed_pending", stored.chat_id, event);
            dt_log(m, "system", "回复投递失败；钉钉机器人消息为 fire-forgot，ACK 不会触发重推",
                   "pending_reply_delivery_failed", stored.chat_id, event);
            return true;
        }
        const std::string chat = util::is_blank(stored.chat_id) ? m.chat_id : util::trim_copy(stored.chat_id);
        const std::string key = conversation_key(chat, allowed, {m.sender_staff_id, m.sender_id});
        const std::string user = util::is_blank(stored.user_text) ? m.text : util::trim_copy(stored.user_text);
        if (stored.session_id && !util::is_blank(*stored.session_id))
            state.chat_session_ids[key] = util::trim_copy(*stored.session_id);
        protocol::append_chat_history(
            state, key, user, stored.local_failed ? std::nullopt : std::optional<std::string>(stored.assistant_reply));
        protocol::mark_message_seen(state, m.message_id);
        state.pending_replies.erase(m.message_id);
        dt_save(state, config);
        runtime_record_reply();
        dt_log(m, "outgoing", stored.assistant_reply, "replied_after_retry", chat, event);
        return true;
    }

    runtime_record_processed(preview);
    dt_log(m, "incoming", preview, "received");

    if (config.relay_mode == "agent" && !allowed)
        dt_log(m, "system", "发送者 " + dt_sender_name(m) + " 不在允许列表中，本条消息按 chat 模式处理",
               "mode_adjusted");

    RelayTurnRequest request;
    request.content = m.text;
    request.mode = config.relay_mode == "agent" && allowed ? "agent" : "chat";
    const std::string key = conversation_key(m.chat_id, allowed, {m.sender_staff_id, m.sender_id});
    if (auto h = state.chat_histories.find(key); h != state.chat_histories.end()) request.history = h->second;
    if (auto s = state.chat_session_ids.find(key); s != state.chat_session_ids.end())
        request.session_id = s->second;
    request.source = protocol::build_dingtalk_chat_source_context(m);
    request.source.sender_allowed = allowed;

    const SettledTurn outcome = settle_turn(turn(request), allowed);
    if (outcome.local_failed) {
        runtime_record_error(outcome.error);
        dt_log(m, "error", "本地处理失败，已返回降级回复", "local_process_failed");
    }

    auto sent = protocol::send_dingtalk_reply_with_retry(m.session_webhook, outcome.reply);
    if (sent) {
        if (outcome.session_id) state.chat_session_ids[key] = *outcome.session_id;
        protocol::append_chat_history(state, key, m.text,
                                      outcome.local_failed ? std::nullopt : std::optional<std::string>(outcome.reply));
        protocol::mark_message_seen(state, m.message_id);
        state.pending_replies.erase(m.message_id);
        dt_save(state, config);
        runtime_record_reply();
        dt_log(m, "outgoing", outcome.reply, "replied");
        return true;
    }
    runtime_record_error("钉钉回复失败：" + dt_clean(sent.error(), m.session_webhook));
    dt_log(m, "error", "钉钉回复失败（重试后仍失败）", "reply_failed");
    dt_log(m, "system", "回复投递失败；已保留待补发记录（若收到重复推送将优先补发）", "reply_pending_recovery");
    state.pending_replies[m.message_id] = PendingRemoteReply{.chat_id = m.chat_id,
                                                             .user_text = m.text,
                                                             .assistant_reply = outcome.reply,
                                                             .session_id = outcome.session_id,
                                                             .local_failed = outcome.local_failed,
                                                             .event_id = m.event_id,
                                                             .updated_at = util::time_format::rfc3339_utc_now()};
    dt_save(state, config);
    return true;
}

void run_relay_worker_dingtalk(RelayWorkerConfig config, util::StopReceiver stop,
                               std::shared_ptr<RelayWorkerTask> task, TurnRunner turn, RelaySleep sleep) {
    const auto policy = protocol::dingtalk_peer_policy(config.open_base_url);
    auto state = std::make_shared<RelayConversationState>(load_relay_conversation_state("dingtalk"));
    if (!state->chat_session_ids.empty() || !state->chat_histories.empty())
        runtime_push_system_log("已恢复 " + std::to_string(state->chat_session_ids.size()) + " 个钉钉会话上下文",
                                "context_restored");
    std::uint32_t counter = 0;  // back to 0 after a connection that stayed up
    runtime_set_reconnect_count(counter);
    auto must_stop = [&] { return stop.should_stop() || task->cancelled(); };
    auto wait_to_retry = [&]() -> bool {
        if (counter != UINT32_MAX) ++counter;
        runtime_set_reconnect_count(counter);
        return sleep(dingtalk_reconnect_delay(counter), stop) || task->cancelled();
    };

    for (;;) {
        if (must_stop()) break;
        auto open = protocol::fetch_dingtalk_stream_open(config.open_base_url, config.app_id, config.app_secret);
        if (open && !protocol::is_trusted_dingtalk_endpoint(open->endpoint, policy))
            open = util::err("钉钉返回的 Stream endpoint 不受信任");
        if (!open) {
            runtime_record_error(open.error());
            runtime_push_system_log("获取钉钉 Stream 地址失败，准备重试", "reconnecting");
            if (wait_to_retry()) break;
            continue;
        }
        auto url = protocol::dingtalk_ws_url_with_ticket(util::trim_copy(open->endpoint), open->ticket);
        if (!url) {
            runtime_record_error(url.error());
            if (wait_to_retry()) break;
            continue;
        }
        auto end = relay_connection_loop_dingtalk(*url, config, policy, state, stop, *task, turn);
        if (end.stayed_up) counter = 0;
        if (end.stopped) {
            if (must_stop()) break;
        } else {
            runtime_record_error(end.error);
        }
        runtime_set_connected(false, "");
        runtime_push_system_log("连接已断开，等待重连", "disconnected");
        if (must_stop()) break;
        if (wait_to_retry()) break;
    }
    if (!task->cancelled()) runtime_mark_stopped();
}

}  // namespace remote_chat::handler
