// The Feishu worker's loop, its connection loop and the road of one incoming message.
#include "remote_chat/handler/feishu_worker.hpp"

#include "network/websocket.hpp"
#include "remote_chat/handler/connection.hpp"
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

MessageLogIds ids_of(const protocol::IncomingUserMessage& m) {
    return {m.chat_id, m.message_id, m.event_id};
}

// Names the sender by open id, else by user id, skipping blank ones; a sender known only by a
// union id comes out as "未知".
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

// Serves one connection from handshake to end. `settings` belongs to the worker and is changed
// here when the platform sends a new configuration, so the new values also hold for later
// connections.
ConnectionEnd relay_connection_loop(const std::string& url, std::int32_t service_id,
                                    const RelayWorkerConfig& config, FeishuWsRuntimeConfig& settings,
                                    std::shared_ptr<RelayConversationState> state, const RelayStop& stop,
                                    const TurnRunner& turn) {
    auto connected = network::WebSocket::connect({.url = url}, &stop.watch);
    if (!connected) {
        if (stop.now()) return {true, ""};
        // The start of this text is matched by run_relay_worker to tell a failed handshake from a
        // connection that was up; changing it here alone would reset the retry counter after every
        // failed handshake.
        return {false, "WebSocket 握手失败: " + connected.error()};
    }
    auto& ws = **connected;
    runtime_set_connected(true, "已建立飞书长连接");
    if (auto s = persist_last_connected_at(util::time_format::rfc3339_utc_now()); !s)
        runtime_record_error(s.error());

    // Collects payloads that arrive in several frames. It belongs to this connection, so a payload
    // still incomplete when the connection ends is discarded.
    protocol::PendingPayloads pending;
    // The acknowledgement reports the milliseconds since the payload was complete. For a user
    // message that includes the wait in the queue: 2 seconds waiting and a 5-second turn give
    // about 7000.
    auto send_ack = [&ws](const protocol::WsFrame& frame, Clock::time_point started,
                          std::uint16_t code) -> std::optional<std::string> {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (auto s = send_frame(ws, protocol::build_ack_frame(frame, static_cast<unsigned __int128>(elapsed), code));
            !s)
            return "发送事件 ACK 失败: " + s.error();
        return std::nullopt;
    };

    ConnectionHandler handler;
    // The state is written once the waiting messages are served, not after each of a burst.
    state->defer_saves = true;
    handler.on_idle = [state, mode = config.relay_mode] { flush_relay_state(*state, mode, "feishu"); };
    // The platform may change the period while connected, so it is read again at each use.
    handler.keepalive = [&settings] {
        // At least one second: with a period of 0 each ping would make the next one due at once,
        // and the loop would ping without pause.
        return relay_keepalive(std::chrono::seconds(std::max<std::uint64_t>(settings.ping_interval, 1)));
    };
    handler.send_ping = [&ws, service_id] { return send_frame(ws, protocol::build_ping_frame(service_id)); };
    handler.silence_error = "飞书长连接无响应，已断开重连";
    handler.closed_error = "WebSocket 连接已关闭";
    handler.receive_error = "WebSocket 接收失败: ";
    // User messages wait for their turn; everything else is answered as it arrives.
    handler.on_message = [&](const network::WebSocketEvent& event,
                             ConnectionIntake& intake) -> std::optional<ConnectionEnd> {
        // The protocol's frames are binary, so text messages are passed over.
        if (event.kind != network::WebSocketEvent::Kind::Binary) return std::nullopt;
        auto frame = protocol::decode_frame(event.data);
        if (!frame) {
            // Not acknowledged: the platform sends it again; the connection stays.
            runtime_record_error("解析飞书帧失败: " + frame.error());
            return std::nullopt;
        }
        const std::string type = util::trim_copy(protocol::header_value(frame->headers, "type").value_or(""));
        // Method 0 frames are control frames. Only a pong with a payload matters here, since it
        // may carry a new client configuration; none of them is acknowledged.
        if (frame->method == 0) {
            if (util::ascii_lower(type) != "pong" || frame->payload.empty()) return std::nullopt;
            auto client_config = parse_feishu_client_config(frame->payload);
            if (!client_config) return std::nullopt;
            if (settings.update_from_server(*client_config)) {
                log_config_updated(settings);
                // The next ping was scheduled with the old period. If that drops from 120 to 30
                // seconds, the next ping could still be almost 120 away; pinging now restarts the
                // schedule with the new one.
                intake.ping_now();
            }
            return std::nullopt;
        }
        if (frame->method != 1) return std::nullopt;
        // A missing or blank type passes as an event; any other type is counted as ignored and
        // gets no acknowledgement.
        if (!type.empty() && util::ascii_lower(type) != "event") {
            runtime_record_ignored();
            runtime_push_log("incoming", std::nullopt, std::nullopt, std::nullopt,
                             "收到非事件帧 type=" + type + "，已忽略", "ignored");
            return std::nullopt;
        }
        auto payload = protocol::collect_frame_payload(*frame, pending);
        // Nothing comes back until the payload is complete, so the frames before the last part are
        // not acknowledged here.
        if (!payload) return std::nullopt;
        const auto started = Clock::now();
        std::uint16_t code = 200;
        // A parse error is acknowledged with 500, an event that is no user message with 200; a
        // user message goes to the queue and is acknowledged once served.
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
            // Everything is captured by value, the frame included, because the message may wait
            // long after this call and the acknowledgement is built from the frame it answers.
            ServedMessage served{[message, config, state, turn] {
                                     return handle_incoming_message(*message, config, *state, turn);
                                 },
                                 [send_ack, frame = *frame, started](bool settled) {
                                     return send_ack(frame, started, settled ? 200 : 500);
                                 }};
            // When the queue refuses the message, control falls through to the acknowledgement
            // below with code 200.
            if (intake.queue(std::move(served), listed, sender_name(message->sender_id), ids_of(*message)))
                return std::nullopt;
        }
        if (auto failed = send_ack(*frame, started, code)) return ConnectionEnd{false, *failed};
        return std::nullopt;
    };
    return serve_connection(ws, stop, handler);
}

// The ids in the order open, user, union, for building the conversation key. Whether a sender is
// listed is decided by is_sender_allowed instead, which keeps the kinds apart.
std::vector<std::optional<std::string>> sender_ids_of(const protocol::IncomingUserMessage& m) {
    if (!m.sender_id) return {};
    return {m.sender_id->open_id, m.sender_id->user_id, m.sender_id->union_id};
}

}  // namespace

// "ou_a" is compared with the open id, "on_b" with the union id, and an entry with neither prefix,
// such as "c7", with the user id. Entries are trimmed and blank ones skipped, so an empty list,
// like a missing sender, lets nobody count as listed.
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

// False means the reply was not delivered: the caller then acknowledges with 500, so that the
// platform pushes the message again. True settles it with 200. Every false return leaves a pending
// reply behind, which the next push of the same message id delivers without running the turn
// again.
bool handle_incoming_message(const protocol::IncomingUserMessage& m, const RelayWorkerConfig& config,
                             RelayConversationState& state, const TurnRunner& turn) {
    const std::string preview = build_payload_preview(m.text, m.message_type);
    // Tools only for listed senders: anyone who can message the bot would otherwise drive them.
    const bool allowed = is_sender_allowed(m.sender_id, config.allowed_sender_ids);
    if (already_answered(state, ids_of(m), preview)) return true;
    if (auto pending = state.pending_replies.find(m.message_id); pending != state.pending_replies.end()) {
        // Copied out of the map, because send_reply_with_retry and settle_kept_reply both get the
        // state and could change the entry under a reference.
        const PendingRemoteReply stored = pending->second;
        // The kept chat id can be blank, and the one of the repeated message then stands in; the
        // value is used for the log lines only.
        const std::string chat = util::is_blank(stored.chat_id) ? m.chat_id : util::trim_copy(stored.chat_id);
        const std::string event = stored.event_id.value_or(m.event_id);
        log_message(ids_of(m), "system", "检测到待重试回复，跳过本地重复处理并继续投递",
                    "pending_reply_retrying", chat, event);
        auto sent = protocol::send_reply_with_retry(config, state, m.message_id, stored.assistant_reply);
        if (!sent) {
            runtime_record_error("飞书回复失败：" + sent.error());
            log_message(ids_of(m), "error", "飞书回复失败（待重试回复仍未投递）", "reply_failed_pending",
                        chat, event);
            log_message(ids_of(m), "system", "回复投递失败，等待飞书重试后继续投递待重试回复",
                        "ack_deferred_retry_pending", chat, event);
            // The pending entry stays as it is, so the next push comes back to this branch.
            return false;
        }
        settle_kept_reply(state, stored, ids_of(m), m.text, allowed, sender_ids_of(m), config.relay_mode,
                          "feishu");
        return true;
    }

    // A listed sender's key is the chat id alone, while a stranger's also holds the sender, so
    // their histories and sessions stay separate even in one group chat.
    const std::string key = conversation_key(m.chat_id, allowed, sender_ids_of(m));
    const RelayTurnRequest request =
        take_in_for_turn(state, ids_of(m), preview, m.text, key, config.relay_mode, allowed,
                         sender_name(m.sender_id), protocol::build_chat_source_context(m));
    // A failed turn still gives a reply to send, and once delivered it settles the message like
    // any other; local_failed is passed on to settle_delivered_reply.
    const SettledTurn outcome = settle_turn(turn(request), allowed);
    const std::string& reply = outcome.reply;
    const std::optional<std::string>& session = outcome.session_id;
    const bool local_failed = outcome.local_failed;
    if (local_failed) {
        runtime_record_error(outcome.error);
        log_message(ids_of(m), "error", "本地处理失败，已返回降级回复", "local_process_failed");
    }

    auto sent = protocol::send_reply_with_retry(config, state, m.message_id, reply);
    if (sent) {
        // A turn without a session id, or with a blank one, leaves the chat's earlier session in
        // place.
        if (session && !util::is_blank(*session)) state.chat_session_ids[key] = *session;
        settle_delivered_reply(state, key, m.message_id, m.text, reply, local_failed, config.relay_mode,
                               "feishu");
        log_message(ids_of(m), "outgoing", reply, "replied");
        return true;
    }
    runtime_record_error("飞书回复失败：" + sent.error());
    log_message(ids_of(m), "error", "飞书回复失败（重试后仍失败）", "reply_failed");
    // Must come before the false return: it files the reply under the message id, and the push
    // that the 500 asks for then finds it.
    keep_pending_reply(state, ids_of(m), m.text, outcome, config.relay_mode, "feishu");
    log_message(ids_of(m), "system", "回复投递失败，等待飞书重试后重新处理", "ack_deferred_retry");
    return false;
}

void run_relay_worker(RelayWorkerConfig config, util::StopReceiver stop,
                      std::shared_ptr<RelayWorkerTask> task, TurnRunner turn) {
    // Kept outside the attempts, so that ping period, retry delays and reconnect limit received
    // from the platform outlast a single connection.
    FeishuWsRuntimeConfig settings;
    std::uint32_t counter = 0;
    auto state = restore_relay_state("feishu", "飞书");
    // Raises the counter, applies the platform's limit and waits; true when the worker ends.
    auto wait_to_retry = [&]() -> bool {
        if (counter != UINT32_MAX) ++counter;
        runtime_set_reconnect_count(counter);
        // The limit holds only once the platform has sent a configuration, and a negative count
        // means none. With a count of 3, three retries are made and the fourth call, with the
        // counter at 4, returns true and ends the worker.
        if (settings.server_config_applied && settings.reconnect_count >= 0 &&
            counter > static_cast<std::uint32_t>(settings.reconnect_count)) {
            runtime_record_error("飞书重连次数已达到服务端上限，已停止重连");
            return true;
        }
        return sleep_or_stop(settings.retry_delay(counter), stop) || task->cancelled();
    };
    auto attempt = [&]() -> std::optional<ConnectionEnd> {
        // Each attempt asks for a fresh address, so one from an earlier connection is never
        // dialled again.
        auto endpoint =
            protocol::fetch_feishu_ws_endpoint(config.app_id, config.app_secret, config.open_base_url);
        if (endpoint && !protocol::is_trusted_ws_url(endpoint->url, config.open_base_url))
            endpoint = util::err("飞书返回的 WebSocket 地址不受信任");
        if (!endpoint) {
            runtime_record_error(endpoint.error());
            runtime_push_system_log("获取飞书 WebSocket 地址失败，准备重试", "reconnecting");
            return std::nullopt;
        }
        // Applied before connecting, so the first ping period of the new connection already
        // follows it.
        if (endpoint->client_config && settings.update_from_server(*endpoint->client_config))
            log_config_updated(settings);
        auto end = relay_connection_loop(endpoint->url, protocol::service_id_of(endpoint->url), config,
                                         settings, state, {stop, *task}, turn);
        // A connection that was up counts the next reconnect as a first one again.
        if (!end.stopped && end.error.rfind("WebSocket 握手失败", 0) != 0) counter = 0;
        // After a reset the next wait_to_retry raises the counter from 0 to 1; failed handshakes
        // keep it growing towards the platform's limit.
        return end;
    };
    run_connections({stop, *task}, attempt, wait_to_retry);
}

}  // namespace remote_chat::handler
