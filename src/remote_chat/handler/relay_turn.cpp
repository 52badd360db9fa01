/*
 * Takes one relayed message from duplicate check to delivered reply, and keeps a connection served
 * while slow work runs. A new message passes already_answered, then take_in_for_turn builds its
 * request, settle_turn turns the result into a reply, and settle_delivered_reply or
 * keep_pending_reply records how delivery went. These steps share the caller's
 * RelayConversationState and take no lock around it, so calls on one state must not overlap.
 * Storage failures are recorded as the last error and do not interrupt the message.
 */
#include "remote_chat/handler/relay_turn.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "remote_chat/relay_log.hpp"
#include "remote_chat/runtime.hpp"
#include "session/session.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/url.hpp"

namespace remote_chat::handler {

// The fallback reply is set first and replaced only where a branch has something better. Success
// needs both ok and has_data: a result with ok set but no data counts as a local failure, and the
// chat gets the fallback.
SettledTurn settle_turn(const RelayTurnResult& result, bool sender_allowed) {
    SettledTurn out;
    out.reply = kRelayFallbackReply;
    if (result.ok && result.has_data) {
        out.reply = result.reply;
        out.session_id = result.session_id;
        return out;
    }
    out.local_failed = true;
    const std::string cause = result.error && !util::is_blank(*result.error) ? *result.error : "未知错误";
    if (result.has_data) {
        // A failed turn's answer carries the engine's error text as its reply: same rule as `e`.
        out.reply = sender_allowed ? redact_urls(result.reply) : kRelayFallbackReply;
        // The session is kept even though the turn failed, so the caller can continue the same one
        // with the next message.
        out.session_id = result.session_id;
    } else if (!result.ok && result.error) {
        out.reply = sender_allowed ? "抱歉，本地处理失败：" + redact_urls(*result.error) : kRelayFallbackReply;
    }
    // The recorded error has its URLs redacted whoever the sender is; the allow-list only decides
    // what the chat sees.
    out.error = "本地处理失败：" + redact_urls(cause);
    return out;
}

void log_message(const MessageLogIds& ids, std::string_view direction, std::string_view preview,
                 std::string_view status, std::optional<std::string_view> chat,
                 std::optional<std::string_view> event) {
    runtime_push_log(direction, chat ? *chat : ids.chat_id, ids.message_id, event ? *event : ids.event_id,
                     preview, status);
}

namespace {

void write_relay_state(RelayConversationState& state, std::string_view relay_mode, std::string_view platform) {
    state.unsaved = false;
    if (auto s = persist_relay_conversation_state(state, relay_mode, platform); !s)
        runtime_record_error(s.error());
}

// Sessions of strangers past the limit leave the owner's list.
void remove_retired_sessions(RelayConversationState& state) {
    for (const std::string& id : state.retired_sessions) {
        // An id without a session on disk is skipped, so a session already gone does not end up as
        // the last error.
        if (!session::get_session_from_disk(id)) continue;  // removed by the owner already
        if (auto s = session::remove_session_cascading(id, false, false); !s)
            runtime_record_error("清理未授权发送者的会话失败: " + s.error());
    }
    state.retired_sessions.clear();
}

}  // namespace

void save_relay_state(RelayConversationState& state, std::string_view relay_mode, std::string_view platform) {
    remove_retired_sessions(state);
    // Only the file write is put off here. Retired sessions have been removed above in either
    // case, and the unsaved flag makes a later flush_relay_state write the file.
    if (state.defer_saves) {
        state.unsaved = true;
        return;
    }
    write_relay_state(state, relay_mode, platform);
}

void flush_relay_state(RelayConversationState& state, std::string_view relay_mode, std::string_view platform) {
    remove_retired_sessions(state);
    if (state.unsaved) write_relay_state(state, relay_mode, platform);
}

void settle_delivered_reply(RelayConversationState& state, const std::string& key,
                            const std::string& message_id, const std::string& user_text,
                            const std::string& reply, bool local_failed, std::string_view relay_mode,
                            std::string_view platform) {
    // History, seen mark and pending removal all change before the save, so one write stores them
    // together. A stored state with the reply delivered but the message not yet seen would let a
    // repeated push be answered twice.
    protocol::append_chat_history(state, key, user_text,
                                  local_failed ? std::nullopt : std::optional<std::string>(reply));
    protocol::mark_message_seen(state, message_id);
    state.pending_replies.erase(message_id);
    save_relay_state(state, relay_mode, platform);
    runtime_record_reply();
}

void keep_pending_reply(RelayConversationState& state, const MessageLogIds& ids, const std::string& user_text,
                        const SettledTurn& outcome, std::string_view relay_mode, std::string_view platform) {
    // The message is deliberately not marked seen, or already_answered would drop the repeated
    // push that should deliver this reply. An earlier entry for the same message id is
    // overwritten. The ids are views, so they are copied into strings that outlive the call.
    state.pending_replies[std::string(ids.message_id)] =
        PendingRemoteReply{.chat_id = std::string(ids.chat_id),
                           .user_text = user_text,
                           .assistant_reply = outcome.reply,
                           .session_id = outcome.session_id,
                           .local_failed = outcome.local_failed,
                           .event_id = std::string(ids.event_id),
                           .updated_at = util::time_format::rfc3339_utc_now()};
    // A reply owed to the platform is written at once: it is delivered after a restart too.
    remove_retired_sessions(state);
    write_relay_state(state, relay_mode, platform);
}

bool already_answered(const RelayConversationState& state, const MessageLogIds& ids,
                      std::string_view preview) {
    if (!state.seen_message_set.count(std::string(ids.message_id))) return false;
    runtime_record_ignored();
    log_message(ids, "incoming", preview, "ignored_duplicate");
    return true;
}

// `stored` must not refer to the entry inside state.pending_replies: settle_delivered_reply erases
// that entry, and the log line afterwards still reads the reply from `stored`.
void settle_kept_reply(RelayConversationState& state, const PendingRemoteReply& stored,
                       const MessageLogIds& ids, const std::string& text, bool sender_allowed,
                       const std::vector<std::optional<std::string>>& sender_ids, std::string_view relay_mode,
                       std::string_view platform) {
    const std::string chat =
        util::is_blank(stored.chat_id) ? std::string(ids.chat_id) : util::trim_copy(stored.chat_id);
    // The key follows the sender's present listing, not the one at the time the reply was kept.
    const std::string key = conversation_key(chat, sender_allowed, sender_ids);
    const std::string user = util::is_blank(stored.user_text) ? text : util::trim_copy(stored.user_text);
    const std::string event = stored.event_id.value_or(std::string(ids.event_id));
    // The session is set before settling because the save inside settle_delivered_reply is what
    // stores it.
    if (stored.session_id && !util::is_blank(*stored.session_id))
        state.chat_session_ids[key] = util::trim_copy(*stored.session_id);
    settle_delivered_reply(state, key, std::string(ids.message_id), user, stored.assistant_reply,
                           stored.local_failed, relay_mode, platform);
    log_message(ids, "outgoing", stored.assistant_reply, "replied_after_retry", chat, event);
}

RelayTurnRequest take_in_for_turn(const RelayConversationState& state, const MessageLogIds& ids,
                                  std::string_view preview, const std::string& text, const std::string& key,
                                  std::string_view relay_mode, bool sender_allowed, const std::string& sender,
                                  session::ChatSourceContext source) {
    runtime_record_processed(preview);
    log_message(ids, "incoming", preview, "received");
    if (relay_mode == "agent" && !sender_allowed)
        log_message(ids, "system", "发送者 " + sender + " 不在允许列表中，本条消息按 chat 模式处理",
                    "mode_adjusted");
    RelayTurnRequest request;
    request.content = text;
    // Agent mode needs both an agent relay and a listed sender; any other relay_mode value gives
    // chat.
    request.mode = relay_mode == "agent" && sender_allowed ? "agent" : "chat";
    // The lookup uses find because the state is const here; a new conversation leaves history
    // empty and session_id unset.
    if (auto h = state.chat_histories.find(key); h != state.chat_histories.end()) request.history = h->second;
    if (auto s = state.chat_session_ids.find(key); s != state.chat_session_ids.end())
        request.session_id = s->second;
    request.source = std::move(source);
    // Set after the move, so this decision overrides whatever the caller's source carried.
    request.source.sender_allowed = sender_allowed;
    return request;
}

RelayKeepalive relay_keepalive(std::chrono::milliseconds ping_period) {
    using std::chrono::milliseconds;
    if (const char* test = std::getenv(kRelayTestPingVariable); test != nullptr && *test != '\0') {
        char* end = nullptr;
        const long long ms = std::strtoll(test, &end, 10);
        // The whole value must be a positive number: "250" gives a 250 ms ping, 750 ms silence and
        // 250 ms stable, while "250ms", "0" or "abc" fall through to the platform's period.
        if (end != test && *end == '\0' && ms > 0) return {milliseconds(ms), milliseconds(3 * ms), milliseconds(ms)};
    }
    // A 30 s ping period gives a silence limit of 70 s; the stable time stays 60 s whatever the
    // period.
    return {ping_period, 2 * ping_period + std::chrono::seconds(10), std::chrono::seconds(60)};
}

std::string dropped_message_text(const std::string& sender, bool sender_full) {
    return "发送者 " + sender + " 不在允许列表中，" +
           (sender_full ? "其待处理消息已达上限" : "待处理的陌生发送者消息已达上限") + "，本条消息已丢弃";
}

bool sleep_or_stop(std::chrono::milliseconds duration, const util::StopReceiver& stop) {
    // A stop signalled before the call returns at once, without starting the wait.
    if (stop.should_stop()) return true;
    return stop.wait_until(std::chrono::steady_clock::now() + duration);
}

bool is_listed_sender(const std::vector<std::optional<std::string>>& ids, const std::vector<std::string>& allowed) {
    for (const auto& id : ids) {
        // Blank ids must be skipped before comparing, since after trimming they would equal a
        // blank allow-list entry and list the sender.
        if (!id || util::is_blank(*id)) continue;
        const std::string mine = util::trim_copy(*id);
        for (const auto& entry : allowed)
            if (util::trim_copy(entry) == mine) return true;
    }
    return false;
}

std::string conversation_key(const std::string& chat_id, bool sender_listed,
                             const std::vector<std::optional<std::string>>& sender_ids) {
    if (sender_listed) return chat_id;
    // The first non-blank id wins, so callers must pass the ids in a fixed order or one sender's
    // conversation splits. Chat "c1" with ids none, " " and " u7 " gives "c1#u7".
    for (const auto& id : sender_ids)
        if (id && !util::is_blank(*id)) return chat_id + "#" + util::trim_copy(*id);
    return chat_id + "#unknown";
}

std::string redact_urls(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t best = std::string::npos;
        for (const char* scheme : {"http://", "https://", "ws://", "wss://"})
            best = std::min(best, text.find(scheme, pos));
        // npos is the largest size_t, so the minimum ignores schemes that were not found and is
        // npos only when none remain.
        if (best == std::string::npos) break;
        std::size_t end = best;
        // A URL runs to the next whitespace or double quote, so punctuation attached to it is
        // handed to redact_query as part of it.
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"')
            ++end;
        out += text.substr(pos, best - pos);
        out += util::url::redact_query(text.substr(best, end - best));
        pos = end;
    }
    return out + text.substr(std::min(pos, text.size()));
}

ServedWorkEnd run_while_serving(std::function<bool()> work, const util::StopReceiver& stop,
                                const std::function<bool()>& stop_now,
                                const std::function<std::chrono::steady_clock::time_point()>& next_tick,
                                const std::function<std::optional<std::string>()>& tick) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool result = false;
    };
    // Shared ownership lets an abandoned thread still store its result after this function has
    // returned. For the same reason `work` must own, or share ownership of, everything it uses. It
    // must not throw either: an exception leaving a thread function ends the process.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        const bool result = work();
        std::lock_guard lock(shared->mutex);
        shared->result = result;
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    auto sub = stop.on_change([shared] {
        // Taking the mutex before notifying keeps a stop from slipping between the waiter's check
        // of stop_now and its going to sleep, where the wake-up would be lost until the next tick.
        std::lock_guard lock(shared->mutex);
        shared->cv.notify_all();
    });
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            // next_tick is read once per round, so tick has to move it forward or the loop spins.
            // stop_now runs with the mutex held.
            shared->cv.wait_until(lock, next_tick(), [&] { return shared->done || stop_now(); });
            // Finished work is checked first, so its result is returned even when a stop arrives
            // at the same moment.
            if (shared->done) return {ServedWorkEnd::Kind::Done, shared->result, {}};
        }
        if (stop_now()) return {ServedWorkEnd::Kind::Stopped, false, {}};
        // tick runs without the mutex, so the work can finish during it; the next wait tests
        // `done` before sleeping and sees that at once.
        if (auto failed = tick()) return {ServedWorkEnd::Kind::TickFailed, false, *failed};
    }
}

}  // namespace remote_chat::handler
