// The Feishu worker's loop, its connection loop and the road of one incoming message.
#include "remote_chat/handler/feishu_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "network/websocket.hpp"
#include "remote_chat/protocol/frame.hpp"
#include "remote_chat/relay_log.hpp"
#include "remote_chat/settings_store.hpp"
#include "remote_chat/text.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/url.hpp"

namespace remote_chat::handler {

namespace {

using Clock = std::chrono::steady_clock;

void log_for(const protocol::IncomingUserMessage& m, std::string_view direction, std::string_view preview,
             std::string_view status, std::optional<std::string_view> chat = std::nullopt,
             std::optional<std::string_view> event = std::nullopt) {
    runtime_push_log(direction, chat ? *chat : std::string_view(m.chat_id), m.message_id,
                     event ? *event : std::string_view(m.event_id), preview, status);
}

void save_state(const RelayConversationState& state, const RelayWorkerConfig& config) {
    if (auto s = persist_relay_conversation_state(state, config.relay_mode, "feishu"); !s)
        runtime_record_error(s.error());
}

std::string sender_name(const std::optional<protocol::FeishuSenderIds>& s) {
    if (s && s->open_id && !util::is_blank(*s->open_id)) return util::trim_copy(*s->open_id);
    if (s && s->user_id && !util::is_blank(*s->user_id)) return util::trim_copy(*s->user_id);
    return "未知";
}

util::Status send_frame(network::WebSocket& ws, const protocol::WsFrame& frame) {
    return ws.send_binary(protocol::encode_frame(frame));
}

void log_config_updated(const FeishuWsRuntimeConfig& c) {
    runtime_push_system_log("已同步飞书连接配置（心跳 " + std::to_string(c.ping_interval) + "s，重连间隔 " +
                                std::to_string(c.reconnect_interval) + "s）",
                            "config_updated");
}

struct ConnectionEnd {
    bool stopped = false;  // success: the stop signal (or cancellation) ended it
    std::string error;
};

ConnectionEnd relay_connection_loop(const std::string& url, std::int32_t service_id,
                                    const RelayWorkerConfig& config, FeishuWsRuntimeConfig& settings,
                                    std::shared_ptr<RelayConversationState> state,
                                    const util::StopReceiver& stop, const RelayWorkerTask& task,
                                    const TurnRunner& turn) {
    auto connected = network::WebSocket::connect({.url = url}, &stop);
    if (!connected) {
        if (stop.should_stop() || task.cancelled()) return {true, ""};
        return {false, "WebSocket 握手失败: " + connected.error()};
    }
    auto& ws = **connected;
    runtime_set_connected(true, "已建立飞书长连接");
    if (auto s = persist_last_connected_at(util::time_format::rfc3339_utc_now()); !s)
        runtime_record_error(s.error());

    protocol::PendingPayloads pending;
    // The platform may change the period while connected, so it is read again at each use.
    auto keepalive = [&] {
        return relay_keepalive(std::chrono::seconds(std::max<std::uint64_t>(settings.ping_interval, 1)));
    };
    Clock::time_point next_ping = Clock::now();
    // Sends the ping when due; missed ticks are skipped, not sent in a burst.
    auto ping_if_due = [&]() -> std::optional<std::string> {
        if (Clock::now() < next_ping) return std::nullopt;
        if (auto s = send_frame(ws, protocol::build_ping_frame(service_id)); !s)
            return "发送 Ping 失败: " + s.error();
        next_ping = Clock::now() + keepalive().ping;
        return std::nullopt;
    };
    // A platform that sent nothing at all (not even a pong) for the silence limit is gone.
    auto tick = [&]() -> std::optional<std::string> {
        if (Clock::now() - ws.last_frame_at() >= keepalive().silence) return "飞书长连接无响应，已断开重连";
        return ping_if_due();
    };
    auto next_tick = [&] { return std::min(next_ping, ws.last_frame_at() + keepalive().silence); };
    auto stop_now = [&] { return stop.should_stop() || task.cancelled(); };

    // User messages wait here for their turn (listed senders first); everything else is answered
    // as it arrives.
    struct Waiting {
        protocol::WsFrame frame;
        std::shared_ptr<protocol::IncomingUserMessage> message;
        Clock::time_point started;
    };
    RelayServeQueue<Waiting> waiting;
    std::size_t taken_in = 0;  // events taken in since a message was last served
    auto send_ack = [&](const protocol::WsFrame& frame, Clock::time_point started,
                        std::uint16_t code) -> std::optional<std::string> {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (auto s = send_frame(ws, protocol::build_ack_frame(frame, static_cast<unsigned __int128>(elapsed), code));
            !s)
            return "发送事件 ACK 失败: " + s.error();
        return std::nullopt;
    };

    for (;;) {
        if (stop_now()) {
            (void)ws.close();
            return {true, ""};
        }
        if (auto failed = tick()) return {false, *failed};
        // What has arrived is taken in before the next message is served (a bounded burst, so a
        // peer that never pauses cannot keep the queue from being served).
        using Kind = network::WebSocketEvent::Kind;
        network::WebSocketEvent event{.kind = Kind::Timeout};
        if (waiting.empty()) taken_in = 0;
        if (waiting.empty() || taken_in < kRelayIntakeBurst)
            event = ws.receive(waiting.empty() ? next_tick() : Clock::now(), &stop);
        ++taken_in;
        if (event.kind == Kind::Timeout && !waiting.empty()) {
            taken_in = 0;
            // The turn runs on its own thread; meanwhile this loop keeps pinging and watches the stop.
            Waiting next = std::move(*waiting.pop());
            auto message = next.message;
            auto end = run_while_serving(
                [message, config, state, turn] { return handle_incoming_message(*message, config, *state, turn); },
                stop, stop_now, next_tick, tick);
            if (end.kind == ServedWorkEnd::Kind::Stopped) {
                (void)ws.close();
                return {true, ""};
            }
            if (end.kind == ServedWorkEnd::Kind::TickFailed) return {false, end.error};
            if (auto failed = send_ack(next.frame, next.started, end.result ? 200 : 500)) return {false, *failed};
            continue;
        }
        if (event.kind == Kind::Stopped || event.kind == Kind::Timeout) continue;
        if (event.kind == Kind::Closed) return {false, "WebSocket 连接已关闭"};
        if (event.kind == Kind::Error) return {false, "WebSocket 接收失败: " + event.data};
        if (event.kind != Kind::Binary) continue;

        auto frame = protocol::decode_frame(event.data);
        if (!frame) {
            // Not acknowledged: the platform sends it again; the connection stays.
            runtime_record_error("解析飞书帧失败: " + frame.error());
            continue;
        }
        const std::string type = util::trim_copy(protocol::header_value(frame->headers, "type").value_or(""));
        if (frame->method == 0) {
            if (util::ascii_lower(type) != "pong" || frame->payload.empty()) continue;
            auto client_config = parse_feishu_client_config(frame->payload);
            if (!client_config) continue;
            if (settings.update_from_server(*client_config)) {
                log_config_updated(settings);
                next_ping = Clock::now();
            }
            continue;
        }
        if (frame->method != 1) continue;
        if (!type.empty() && util::ascii_lower(type) != "event") {
            runtime_record_ignored();
            runtime_push_log("incoming", std::nullopt, std::nullopt, std::nullopt,
                             "收到非事件帧 type=" + type + "，已忽略", "ignored");
            continue;
        }
        auto payload = protocol::collect_frame_payload(*frame, pending);
        if (!payload) continue;
        const auto started = Clock::now();
        std::uint16_t code = 200;
        auto parsed = protocol::parse_incoming_user_message(*payload);
        if (!parsed) {
            runtime_record_error(parsed.error());
            code = 500;
        } else if (!*parsed) {
            runtime_record_ignored();
            runtime_push_log("incoming", std::nullopt, std::nullopt, std::nullopt,
                             "收到非用户消息事件，已忽略", "ignored");
        } else {
            auto message = std::make_shared<protocol::IncomingUserMessage>(**parsed);
            const bool listed = is_sender_allowed(message->sender_id, config.allowed_sender_ids);
            const std::string sender = sender_name(message->sender_id);
            const auto pushed = waiting.push(Waiting{*frame, message, started}, listed, sender);
            if (pushed == RelayServeQueue<Waiting>::Pushed::Queued) continue;
            // Dropped: acknowledged, so the platform does not push it again.
            runtime_record_ignored();
            log_for(*message, "incoming",
                    dropped_message_text(sender, pushed == RelayServeQueue<Waiting>::Pushed::SenderFull),
                    "dropped_queue_full");
        }
        if (auto failed = send_ack(*frame, started, code)) return {false, *failed};
    }
}

std::vector<std::optional<std::string>> sender_ids_of(const protocol::IncomingUserMessage& m) {
    if (!m.sender_id) return {};
    return {m.sender_id->open_id, m.sender_id->user_id, m.sender_id->union_id};
}

}  // namespace

bool is_sender_allowed(const std::optional<protocol::FeishuSenderIds>& sender,
                       const std::vector<std::string>& allowed) {
    if (!sender) return false;
    // Each listed id is matched only against the sender's id of the same kind: the kinds are
    // separate name spaces, and a tenant may give a stranger a user id that equals the owner's
    // open id.
    for (const auto& entry : allowed) {
        const std::string id = util::trim_copy(entry);
        if (id.empty()) continue;
        const std::optional<std::string>& same_kind = id.starts_with("ou_")   ? sender->open_id
                                                      : id.starts_with("on_") ? sender->union_id
                                                                              : sender->user_id;
        if (is_listed_sender({same_kind}, {id})) return true;
    }
    return false;
}

bool handle_incoming_message(const protocol::IncomingUserMessage& m, const RelayWorkerConfig& config,
                             RelayConversationState& state, const TurnRunner& turn) {
    const std::string preview = build_payload_preview(m.text, m.message_type);
    // Tools only for listed senders: anyone who can message the bot would otherwise drive them.
    const bool allowed = is_sender_allowed(m.sender_id, config.allowed_sender_ids);
    if (state.seen_message_set.count(m.message_id)) {
        runtime_record_ignored();
        log_for(m, "incoming", preview, "ignored_duplicate");
        return true;
    }
    if (auto pending = state.pending_replies.find(m.message_id); pending != state.pending_replies.end()) {
        const PendingRemoteReply stored = pending->second;
        const std::string chat = util::is_blank(stored.chat_id) ? m.chat_id : util::trim_copy(stored.chat_id);
        const std::string key = conversation_key(chat, allowed, sender_ids_of(m));
        const std::string event = stored.event_id.value_or(m.event_id);
        log_for(m, "system", "检测到待重试回复，跳过本地重复处理并继续投递", "pending_reply_retrying", chat,
                event);
        auto sent = protocol::send_reply_with_retry(config, state, m.message_id, stored.assistant_reply);
        if (!sent) {
            runtime_record_error("飞书回复失败：" + sent.error());
            log_for(m, "error", "飞书回复失败（待重试回复仍未投递）", "reply_failed_pending", chat, event);
            log_for(m, "system", "回复投递失败，等待飞书重试后继续投递待重试回复",
                    "ack_deferred_retry_pending", chat, event);
            return false;
        }
        const std::string user_text =
            util::is_blank(stored.user_text) ? m.text : util::trim_copy(stored.user_text);
        if (stored.session_id && !util::is_blank(*stored.session_id))
            state.chat_session_ids[key] = util::trim_copy(*stored.session_id);
        protocol::append_chat_history(
            state, key, user_text,
            stored.local_failed ? std::nullopt : std::optional<std::string>(stored.assistant_reply));
        protocol::mark_message_seen(state, m.message_id);
        state.pending_replies.erase(m.message_id);
        save_state(state, config);
        runtime_record_reply();
        log_for(m, "outgoing", stored.assistant_reply, "replied_after_retry", chat, event);
        return true;
    }

    runtime_record_processed(preview);
    log_for(m, "incoming", preview, "received");

    std::string mode = config.relay_mode == "agent" && allowed ? "agent" : "chat";
    if (config.relay_mode == "agent" && !allowed)
        log_for(m, "system",
                "发送者 " + sender_name(m.sender_id) + " 不在允许列表中，本条消息按 chat 模式处理",
                "mode_adjusted");

    const std::string key = conversation_key(m.chat_id, allowed, sender_ids_of(m));
    RelayTurnRequest request;
    request.content = m.text;
    request.mode = mode;
    if (auto h = state.chat_histories.find(key); h != state.chat_histories.end()) request.history = h->second;
    if (auto s = state.chat_session_ids.find(key); s != state.chat_session_ids.end())
        request.session_id = s->second;
    request.source = protocol::build_chat_source_context(m);
    request.source.sender_allowed = allowed;

    const SettledTurn outcome = settle_turn(turn(request), allowed);
    const std::string& reply = outcome.reply;
    const std::optional<std::string>& session = outcome.session_id;
    const bool local_failed = outcome.local_failed;
    if (local_failed) {
        runtime_record_error(outcome.error);
        log_for(m, "error", "本地处理失败，已返回降级回复", "local_process_failed");
    }

    auto sent = protocol::send_reply_with_retry(config, state, m.message_id, reply);
    if (sent) {
        if (session && !util::is_blank(*session)) state.chat_session_ids[key] = *session;
        protocol::append_chat_history(state, key, m.text,
                                      local_failed ? std::nullopt : std::optional<std::string>(reply));
        protocol::mark_message_seen(state, m.message_id);
        state.pending_replies.erase(m.message_id);
        save_state(state, config);
        runtime_record_reply();
        log_for(m, "outgoing", reply, "replied");
        return true;
    }
    runtime_record_error("飞书回复失败：" + sent.error());
    log_for(m, "error", "飞书回复失败（重试后仍失败）", "reply_failed");
    state.pending_replies[m.message_id] =
        PendingRemoteReply{.chat_id = m.chat_id,
                           .user_text = m.text,
                           .assistant_reply = reply,
                           .session_id = session,
                           .local_failed = local_failed,
                           .event_id = m.event_id,
                           .updated_at = util::time_format::rfc3339_utc_now()};
    save_state(state, config);
    log_for(m, "system", "回复投递失败，等待飞书重试后重新处理", "ack_deferred_retry");
    return false;
}

void run_relay_worker(RelayWorkerConfig config, util::StopReceiver stop,
                      std::shared_ptr<RelayWorkerTask> task, TurnRunner turn) {
    FeishuWsRuntimeConfig settings;
    std::uint32_t counter = 0;
    auto state = std::make_shared<RelayConversationState>(load_relay_conversation_state("feishu"));
    if (!state->chat_session_ids.empty() || !state->chat_histories.empty())
        runtime_push_system_log(
            "已恢复 " + std::to_string(state->chat_session_ids.size()) + " 个飞书会话上下文",
            "context_restored");
    auto must_stop = [&] { return stop.should_stop() || task->cancelled(); };
    // Raises the counter, applies the platform's limit and waits; true when the worker ends.
    auto wait_to_retry = [&]() -> bool {
        if (counter != UINT32_MAX) ++counter;
        runtime_set_reconnect_count(counter);
        if (settings.server_config_applied && settings.reconnect_count >= 0 &&
            counter > static_cast<std::uint32_t>(settings.reconnect_count)) {
            runtime_record_error("飞书重连次数已达到服务端上限，已停止重连");
            return true;
        }
        return sleep_or_stop(settings.reconnect_delay(counter), stop) || task->cancelled();
    };

    for (;;) {
        if (must_stop()) break;
        auto endpoint =
            protocol::fetch_feishu_ws_endpoint(config.app_id, config.app_secret, config.open_base_url);
        if (endpoint && !protocol::is_trusted_ws_url(endpoint->url, config.open_base_url))
            endpoint = util::err("飞书返回的 WebSocket 地址不受信任");
        if (!endpoint) {
            runtime_record_error(endpoint.error());
            runtime_push_system_log("获取飞书 WebSocket 地址失败，准备重试", "reconnecting");
            if (wait_to_retry()) break;
            continue;
        }
        if (endpoint->client_config && settings.update_from_server(*endpoint->client_config))
            log_config_updated(settings);
        auto end = relay_connection_loop(endpoint->url, protocol::service_id_of(endpoint->url), config,
                                         settings, state, stop, *task, turn);
        if (end.stopped) {
            if (must_stop()) break;
        } else {
            if (end.error.rfind("WebSocket 握手失败", 0) != 0) counter = 0;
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
