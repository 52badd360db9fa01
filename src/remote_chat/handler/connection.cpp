/*
 * Runs a relay's connections one after another and serves each on a single loop. run_connections
 * calls the platform's attempt, which ends up in serve_connection; there the peer's events go to
 * on_message, which may put messages into the ConnectionIntake, and the loop serves those one at a
 * time when nothing else has arrived. The intake lives as long as one connection, so messages
 * still waiting when it ends are dropped with it.
 */
#include "remote_chat/handler/connection.hpp"

#include "remote_chat/relay_log.hpp"

namespace remote_chat::handler {

bool ConnectionIntake::queue(ServedMessage message, bool listed, const std::string& sender,
                             const MessageLogIds& ids) {
    using Pushed = RelayServeQueue<ServedMessage>::Pushed;
    const Pushed pushed = waiting_.push(std::move(message), listed, sender);
    if (pushed == Pushed::Queued) return true;
    runtime_record_ignored();
    log_message(ids, "incoming", dropped_message_text(sender, pushed == Pushed::SenderFull),
                "dropped_queue_full");
    return false;
}

ConnectionEnd serve_connection(network::WebSocket& ws, const RelayStop& stop,
                               const ConnectionHandler& handler) {
    using Clock = std::chrono::steady_clock;
    ConnectionIntake intake;
    // A reference, so that ping_now() called from the message handler moves this loop's own
    // schedule. It starts at the current time, which makes the first tick send a ping at once.
    Clock::time_point& next_ping = intake.next_ping_;
    // Missed ticks are skipped, not sent in a burst.
    auto ping_if_due = [&]() -> std::optional<std::string> {
        if (Clock::now() < next_ping) return std::nullopt;
        if (auto s = handler.send_ping(); !s) return "发送 Ping 失败: " + s.error();
        next_ping = Clock::now() + handler.keepalive().ping;
        return std::nullopt;
    };
    auto tick = [&]() -> std::optional<std::string> {
        if (Clock::now() - ws.last_frame_at() >= handler.keepalive().silence) return handler.silence_error;
        return ping_if_due();
    };
    // The sooner of the two deadlines: with a ping due in 10 seconds and the silence limit reached
    // in 4, the loop wakes after 4.
    auto next_tick = [&] { return std::min(next_ping, ws.last_frame_at() + handler.keepalive().silence); };
    auto stop_now = [&] { return stop.now(); };
    auto stopped = [&] {
        (void)ws.close();
        return ConnectionEnd{true, ""};
    };

    auto idle = [&] {
        if (handler.on_idle) handler.on_idle();
    };
    std::size_t taken_in = 0;  // events taken in since a message was last served
    for (;;) {
        if (stop_now()) {
            idle();
            return stopped();
        }
        if (auto failed = tick()) {
            idle();
            return {false, *failed};
        }
        using Kind = network::WebSocketEvent::Kind;
        network::WebSocketEvent event{.kind = Kind::Timeout};
        if (intake.waiting_.empty()) taken_in = 0;
        // With messages waiting, the deadline is now, so receive only polls for what has already
        // arrived. Once kRelayIntakeBurst passes are used up, it is not called and the event stays
        // Timeout, which leads to serving below.
        if (intake.waiting_.empty() || taken_in < kRelayIntakeBurst)
            event = ws.receive(intake.waiting_.empty() ? next_tick() : Clock::now(), &stop.watch);
        ++taken_in;
        if (event.kind == Kind::Timeout && !intake.waiting_.empty()) {
            taken_in = 0;
            // The turn runs on its own thread; meanwhile this loop keeps pinging and watches the stop.
            ServedMessage next = std::move(*intake.waiting_.pop());
            auto end = run_while_serving(std::move(next.serve), stop.watch, stop_now, next_tick, tick);
            if (end.kind == ServedWorkEnd::Kind::Stopped) return stopped();
            if (end.kind == ServedWorkEnd::Kind::TickFailed) return {false, end.error};
            if (intake.waiting_.empty()) idle();
            if (auto failed = next.acknowledge(end.result)) return {false, *failed};
            continue;
        }
        // Both are settled at the top of the loop: a stop by stop_now, a timeout by tick, which
        // pings or reports silence.
        if (event.kind == Kind::Stopped || event.kind == Kind::Timeout) continue;
        if (event.kind == Kind::Closed || event.kind == Kind::Error) {
            idle();
            return {false, event.kind == Kind::Closed ? handler.closed_error : handler.receive_error + event.data};
        }
        if (event.kind != Kind::Text && event.kind != Kind::Binary) continue;
        if (auto end = handler.on_message(event, intake)) {
            idle();
            if (end->stopped) return stopped();
            return *end;
        }
    }
}

void run_connections(const RelayStop& stop, const std::function<std::optional<ConnectionEnd>()>& attempt,
                     const std::function<bool()>& wait_to_retry) {
    for (;;) {
        if (stop.now()) break;
        std::optional<ConnectionEnd> end = attempt();
        // No connection came up, so there is no disconnect to log; attempt has recorded the reason
        // itself.
        if (!end) {
            if (wait_to_retry()) break;
            continue;
        }
        if (end->stopped) {
            // A stopped end without a stop is the platform's disconnect instruction: no error is
            // recorded, and the loop goes on to reconnect.
            if (stop.now()) break;
        } else {
            runtime_record_error(end->error);
        }
        runtime_set_connected(false, "");
        runtime_push_system_log("连接已断开，等待重连", "disconnected");
        if (stop.now()) break;
        if (wait_to_retry()) break;
    }
    if (!stop.task.cancelled()) runtime_mark_stopped();
}

std::shared_ptr<RelayConversationState> restore_relay_state(const std::string& platform,
                                                            const std::string& label) {
    auto state = std::make_shared<RelayConversationState>(load_relay_conversation_state(platform));
    if (!state->chat_session_ids.empty() || !state->chat_histories.empty())
        runtime_push_system_log(
            "已恢复 " + std::to_string(state->chat_session_ids.size()) + " 个" + label + "会话上下文",
            "context_restored");
    return state;
}

}  // namespace remote_chat::handler
