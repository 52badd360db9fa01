// The DingTalk worker's loop, its connection loop and the road of one bot message.
#include "remote_chat/handler/dingtalk_worker.hpp"

#include "network/websocket.hpp"
#include "remote_chat/handler/connection.hpp"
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
// Under the 60-second idle limit common in front of a WebSocket (nginx's proxy_read_timeout), so a
// quiet connection is not cut and opened again every minute.
constexpr std::chrono::seconds kDingtalkPingPeriod{50};

MessageLogIds ids_of(const protocol::IncomingDingtalkMessage& m) {
    return {m.chat_id, m.message_id, m.event_id};
}

// The staff id is preferred to the sender id, and blank ones are passed over. The name also
// identifies the sender to the intake queue, where those without an id share "未知".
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
    ConnectionEnd end;
    bool stayed_up = false;  // the connection was up for the keepalive's stable time
};

// Serves one connection from handshake to end. The lambdas capture locals by reference, which
// holds because serve_connection returns before they go out of scope; what a queued message needs
// is captured by value instead.
DtConnectionEnd relay_connection_loop_dingtalk(const std::string& url, const RelayWorkerConfig& config,
                                               const protocol::DingtalkPeerPolicy& policy,
                                               std::shared_ptr<RelayConversationState> state,
                                               const RelayStop& stop, const TurnRunner& turn) {
    auto connected = network::WebSocket::connect({.url = url}, &stop.watch);
    if (!connected) {
        // The stop watch can break off the handshake, and that failure is then reported as a stop
        // rather than as a lost connection.
        if (stop.now()) return {{true, ""}};
        return {
            {false, "钉钉 Stream 握手失败: " + util::url::redact_query_values_in(connected.error(), url)}};
    }
    auto& ws = **connected;
    runtime_set_connected(true, "已连接钉钉 Stream");
    if (auto s = persist_dingtalk_last_connected_at(util::time_format::rfc3339_utc_now()); !s)
        runtime_record_error(s.error());

    const RelayKeepalive keepalive = relay_keepalive(kDingtalkPingPeriod);
    // Taken after the handshake, so a slow connect does not count towards the stable time.
    const DtClock::time_point up_since = DtClock::now();
    auto send_ack = [&ws](const std::string& message_id, std::int64_t code,
                          const std::string& data) -> std::optional<std::string> {
        const std::string ack = protocol::build_dingtalk_ack_text(
            message_id, code, code == 200 ? "OK" : "Internal Server Error", data);
        if (auto s = ws.send_text(ack); !s) return "发送钉钉 ACK 失败: " + s.error();
        return std::nullopt;
    };

    ConnectionHandler handler;
    // The state is written once the waiting messages are served, not after each of a burst.
    state->defer_saves = true;
    handler.on_idle = [state, mode = config.relay_mode] { flush_relay_state(*state, mode, "dingtalk"); };
    handler.keepalive = [keepalive] { return keepalive; };
    handler.send_ping = [&ws] { return ws.ping(""); };
    handler.silence_error = "钉钉 Stream 长连接无响应，已断开重连";
    handler.closed_error = "钉钉 Stream 连接已关闭";
    handler.receive_error = "钉钉 Stream 接收失败: ";
    // Bot messages wait for their turn; everything else is answered as it arrives.
    handler.on_message = [&](const network::WebSocketEvent& event,
                             ConnectionIntake& intake) -> std::optional<ConnectionEnd> {
        // Binary frames are read as text too, but one that is not valid UTF-8 is skipped without
        // an acknowledgement and the connection stays.
        if (event.kind == network::WebSocketEvent::Kind::Binary && !util::is_valid_utf8(event.data))
            return std::nullopt;
        auto frame = protocol::parse_dingtalk_stream_frame(event.data);
        // A frame that cannot be parsed ends the connection with an error, and the worker
        // reconnects.
        if (!frame)
            return ConnectionEnd{
                false, "解析钉钉 Stream 帧失败：" + preview_text(util::utf8_lossy(event.data), 180)};
        if (protocol::is_dingtalk_disconnect(*frame)) {
            runtime_push_system_log("收到钉钉 disconnect 指令，准备重连", "disconnected");
            // Marked as stopped though the worker goes on: serve_connection closes the socket, and
            // run_connections, seeing no stop, reconnects without recording an error.
            return ConnectionEnd{true, ""};
        }
        auto message_id = protocol::dingtalk_frame_message_id(*frame);
        // The acknowledgement names the message id, so a frame without one cannot be answered.
        if (!message_id) return std::nullopt;
        const std::string data = protocol::dingtalk_ack_data_text(*frame);
        std::int64_t code = 200;
        // Three outcomes: a parse error is acknowledged with 500, a frame that holds no bot
        // message with 200, and a bot message is queued and acknowledged after it was served.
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
            // Shared, because std::function copies its captures and the message must outlive this
            // call while it waits in the queue.
            auto message = std::make_shared<protocol::IncomingDingtalkMessage>(std::move(**parsed));
            const bool listed =
                is_listed_sender({message->sender_staff_id, message->sender_id}, config.allowed_sender_ids);
            ServedMessage served{[message, config, state, turn] {
                                     return handle_dingtalk_incoming_message(*message, config, *state, turn);
                                 },
                                 [send_ack, id = *message_id, data](bool settled) {
                                     return send_ack(id, settled ? 200 : 500, data);
                                 }};
            // A queued message gets its acknowledgement later, from its own callback. A refused
            // one falls through to send_ack with code still 200.
            if (intake.queue(std::move(served), listed, dt_sender_name(*message), ids_of(*message)))
                return std::nullopt;
        }
        if (auto failed = send_ack(*message_id, code, data)) return ConnectionEnd{false, *failed};
        return std::nullopt;
    };
    ConnectionEnd end = serve_connection(ws, stop, handler);
    return {std::move(end), DtClock::now() - up_since >= keepalive.stable};
}

}  // namespace

// The count is capped before 3 is added: 1 gives 4 seconds, 10 gives 13, and 27 or more gives 30.
std::chrono::seconds dingtalk_reconnect_delay(std::uint32_t count) {
    return std::chrono::seconds(std::min<std::uint32_t>(count, 27) + 3);
}

// Tries the cheapest road first: a message already answered is done, one with a kept reply only
// has that reply sent, and only a new one runs a turn. The order matters, since a repeated push
// must not run the turn a second time.
bool handle_dingtalk_incoming_message(const protocol::IncomingDingtalkMessage& m, const RelayWorkerConfig& config,
                                      RelayConversationState& state, const TurnRunner& turn) {
    const std::string preview = build_payload_preview(m.text, m.message_type);
    // Tools only for listed senders: anyone who can message the bot would otherwise drive them.
    const bool allowed = is_listed_sender({m.sender_staff_id, m.sender_id}, config.allowed_sender_ids);
    if (already_answered(state, ids_of(m), preview)) return true;
    if (auto pending = state.pending_replies.find(m.message_id); pending != state.pending_replies.end()) {
        // A copy rather than a reference into the map, since settle_kept_reply gets it together
        // with the state and an erased entry would leave a reference dangling.
        const PendingRemoteReply stored = pending->second;
        const std::string event = stored.event_id.value_or(m.event_id);
        log_message(ids_of(m), "system", "检测到待重试回复，跳过本地重复处理并继续投递",
                    "pending_reply_retrying", stored.chat_id, event);
        // Sent to the webhook of the message just received, as the kept record holds none.
        auto sent = protocol::send_dingtalk_reply_with_retry(m.session_webhook, stored.assistant_reply);
        if (!sent) {
            runtime_record_error("钉钉回复失败：" + dt_clean(sent.error(), m.session_webhook));
            log_message(ids_of(m), "error", "钉钉回复失败（待重试回复仍未投递）", "reply_failed_pending",
                        stored.chat_id, event);
            log_message(ids_of(m), "system", "回复投递失败；钉钉机器人消息为 fire-forgot，ACK 不会触发重推",
                        "pending_reply_delivery_failed", stored.chat_id, event);
            // The pending entry is left in place, so another push of the same message id would try
            // the delivery again.
            return true;
        }
        settle_kept_reply(state, stored, ids_of(m), m.text, allowed, {m.sender_staff_id, m.sender_id},
                          config.relay_mode, "dingtalk");
        return true;
    }

    // For chat "c1" and sender "u7" the key is "c1" when the sender is listed and "c1#u7" when
    // not, so a stranger neither reads nor extends the history and session of listed senders.
    const std::string key = conversation_key(m.chat_id, allowed, {m.sender_staff_id, m.sender_id});
    const RelayTurnRequest request =
        take_in_for_turn(state, ids_of(m), preview, m.text, key, config.relay_mode, allowed,
                         dt_sender_name(m), protocol::build_dingtalk_chat_source_context(m));
    // Blocks until the turn is over; the pings go on in serve_connection's loop meanwhile. A
    // failed turn still yields a reply, which is sent like a normal one below.
    const SettledTurn outcome = settle_turn(turn(request), allowed);
    if (outcome.local_failed) {
        runtime_record_error(outcome.error);
        log_message(ids_of(m), "error", "本地处理失败，已返回降级回复", "local_process_failed");
    }

    auto sent = protocol::send_dingtalk_reply_with_retry(m.session_webhook, outcome.reply);
    if (sent) {
        // Stored only once the reply is delivered, and before settle_delivered_reply, so the state
        // passed to it already names the session.
        if (outcome.session_id) state.chat_session_ids[key] = *outcome.session_id;
        settle_delivered_reply(state, key, m.message_id, m.text, outcome.reply, outcome.local_failed,
                               config.relay_mode, "dingtalk");
        log_message(ids_of(m), "outgoing", outcome.reply, "replied");
        return true;
    }
    runtime_record_error("钉钉回复失败：" + dt_clean(sent.error(), m.session_webhook));
    log_message(ids_of(m), "error", "钉钉回复失败（重试后仍失败）", "reply_failed");
    log_message(ids_of(m), "system", "回复投递失败；已保留待补发记录（若收到重复推送将优先补发）",
                "reply_pending_recovery");
    // Filed under the message id, where the pending branch above finds it if the message is pushed
    // again. The outcome carries the session along, as it was not stored in the state here.
    keep_pending_reply(state, ids_of(m), m.text, outcome, config.relay_mode, "dingtalk");
    return true;
}

// The state is loaded once and shared by all connections of this worker, so history and pending
// replies survive a reconnect.
void run_relay_worker_dingtalk(RelayWorkerConfig config, util::StopReceiver stop,
                               std::shared_ptr<RelayWorkerTask> task, TurnRunner turn, RelaySleep sleep) {
    const auto policy = protocol::dingtalk_peer_policy(config.open_base_url);
    auto state = restore_relay_state("dingtalk", "钉钉");
    std::uint32_t counter = 0;  // back to 0 after a connection that stayed up
    runtime_set_reconnect_count(counter);
    auto wait_to_retry = [&]() -> bool {
        // Raised before the delay is computed, so the first retry waits 4 seconds, not 3; at the
        // maximum it stays put instead of wrapping to 0.
        if (counter != UINT32_MAX) ++counter;
        runtime_set_reconnect_count(counter);
        return sleep(dingtalk_reconnect_delay(counter), stop) || task->cancelled();
    };
    auto attempt = [&]() -> std::optional<ConnectionEnd> {
        // The endpoint and ticket are fetched anew for each attempt, never reused from an earlier
        // connection.
        auto open = protocol::fetch_dingtalk_stream_open(config.open_base_url, config.app_id, config.app_secret);
        // An endpoint the policy rejects is turned into an error here, so that it takes the same
        // road as a failed fetch: recorded, logged and retried.
        if (open && !protocol::is_trusted_dingtalk_endpoint(open->endpoint, policy))
            open = util::err("钉钉返回的 Stream endpoint 不受信任");
        if (!open) {
            runtime_record_error(open.error());
            runtime_push_system_log("获取钉钉 Stream 地址失败，准备重试", "reconnecting");
            return std::nullopt;
        }
        auto url = protocol::dingtalk_ws_url_with_ticket(util::trim_copy(open->endpoint), open->ticket);
        if (!url) {
            runtime_record_error(url.error());
            return std::nullopt;
        }
        auto [end, stayed_up] =
            relay_connection_loop_dingtalk(*url, config, policy, state, {stop, *task}, turn);
        // Only a connection that lasted the stable time resets the counter; the next wait is then
        // 4 seconds. One that drops soon after each handshake keeps lengthening the wait up to 30.
        if (stayed_up) counter = 0;
        return end;
    };
    run_connections({stop, *task}, attempt, wait_to_retry);
}

}  // namespace remote_chat::handler
