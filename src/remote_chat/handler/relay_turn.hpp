#pragma once
// What both relay workers share: the relayed chat turn as the relay asks for it and reads its
// answer, the road of one message around it (the duplicate check, the take-in, the delivered and the
// kept reply, the log lines), the interruptible wait, the allow-list match, the redaction of texts
// that may reach a chat peer, and running a turn on a thread of its own while the connection keeps
// being served.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_chat/conversation_state.hpp"
#include "session/chat_source.hpp"
#include "util/stop_watch.hpp"

namespace remote_chat::handler {

// One relayed turn as the relay asks for it.
struct RelayTurnRequest {
    std::string content;
    std::string mode;  // "chat" or "agent"
    std::vector<HistoryMessage> history;
    std::optional<std::string> session_id;
    // The platform's source, with `sender_allowed` always set: whether the sender is on the owner's
    // list. Unlisted senders' turns are kept out of memory work.
    session::ChatSourceContext source;
};

// The turn's answer as the handler needs it: whether it succeeded, whether it carried data (a
// failed turn may still carry its reply and session), and the error text of a failure.
struct RelayTurnResult {
    bool ok = false;
    bool has_data = false;
    std::string reply;
    std::optional<std::string> session_id;
    std::optional<std::string> error;
};

using TurnRunner = std::function<RelayTurnResult(const RelayTurnRequest&)>;

// What the handler does with a turn's answer: the reply to send, the session to remember, and
// whether the turn failed locally (then `error` is the text to record as the last error).
struct SettledTurn {
    std::string reply;
    std::optional<std::string> session_id;
    bool local_failed = false;
    std::string error;
};
// Internal error details go back only to a listed sender, and without URL queries.
SettledTurn settle_turn(const RelayTurnResult& result, bool sender_allowed);

inline constexpr const char* kRelayFallbackReply = "抱歉，我暂时无法处理这条消息，请稍后重试。";

// Waits `duration` or until the stop watch changes; true when the caller must stop.
bool sleep_or_stop(std::chrono::milliseconds duration, const util::StopReceiver& stop);

// Whether one of `ids` (trimmed, blanks skipped) equals an entry of the allow-list (trimmed).
bool is_listed_sender(const std::vector<std::optional<std::string>>& ids, const std::vector<std::string>& allowed);

// The key of the relay state (history and session) that a message's conversation goes under. A
// listed sender keeps the chat's own conversation, keyed by the chat id as stored files already
// hold it; each unlisted sender gets a conversation of its own within the chat, "<chat id>#<first
// non-blank sender id>" ("#unknown" without one), so a stranger's words in a shared chat never
// reach a listed sender's history or session.
std::string conversation_key(const std::string& chat_id, bool sender_listed,
                             const std::vector<std::optional<std::string>>& sender_ids);

// Every http(s)/ws(s) URL in `text` with its query values replaced by "***".
std::string redact_urls(const std::string& text);

// The ids a relay log line of a message carries.
struct MessageLogIds {
    std::string_view chat_id;
    std::string_view message_id;
    std::string_view event_id;
};
// A message's line in the relay log, under its own chat and event ids unless `chat` or `event` names
// others.
void log_message(const MessageLogIds& ids, std::string_view direction, std::string_view preview,
                 std::string_view status, std::optional<std::string_view> chat = std::nullopt,
                 std::optional<std::string_view> event = std::nullopt);

// Stores the platform's relay state (or, with `defer_saves`, notes that a write is owed), after
// removing the sessions of strangers past the limit; a failure is recorded as the last error.
void save_relay_state(RelayConversationState& state, std::string_view relay_mode, std::string_view platform);
// Writes an owed state: a worker's connection loop calls it once its waiting messages are served,
// so a burst of messages costs one write of the file, not one each.
void flush_relay_state(RelayConversationState& state, std::string_view relay_mode, std::string_view platform);

// A reply that reached the chat: the conversation's history takes the exchange in (without the reply
// when the turn failed locally), the message counts as seen and no longer pending, the state is
// stored and the reply counted. The caller has kept the turn's session.
void settle_delivered_reply(RelayConversationState& state, const std::string& key,
                            const std::string& message_id, const std::string& user_text,
                            const std::string& reply, bool local_failed, std::string_view relay_mode,
                            std::string_view platform);

// A reply that could not be delivered, kept (and stored) to be sent when the platform pushes the
// message again.
void keep_pending_reply(RelayConversationState& state, const MessageLogIds& ids, const std::string& user_text,
                        const SettledTurn& outcome, std::string_view relay_mode, std::string_view platform);

// True when the message was answered before: then it is counted as ignored and logged.
bool already_answered(const RelayConversationState& state, const MessageLogIds& ids,
                      std::string_view preview);

// A kept reply that has now reached the chat: settled as delivered under the conversation it was
// kept for (its chat, user text and session, each else the message's own), and logged.
void settle_kept_reply(RelayConversationState& state, const PendingRemoteReply& stored,
                       const MessageLogIds& ids, const std::string& text, bool sender_allowed,
                       const std::vector<std::optional<std::string>>& sender_ids, std::string_view relay_mode,
                       std::string_view platform);

// A message taken in for a turn: counted and logged (with a note when an agent relay answers an
// unlisted sender in chat mode); gives the turn's request in the conversation of `key`.
RelayTurnRequest take_in_for_turn(const RelayConversationState& state, const MessageLogIds& ids,
                                  std::string_view preview, const std::string& text, const std::string& key,
                                  std::string_view relay_mode, bool sender_allowed, const std::string& sender,
                                  session::ChatSourceContext source);

// How the relays watch their long connection. Pings go out every `ping`; a connection on which no
// frame of any kind has arrived for `silence` (two ping periods and 10 seconds) is lost, since a
// middlebox may drop an idle connection and leave it open. `stable` is how long a connection must
// have stayed up for the next reconnect to count as a first one again.
struct RelayKeepalive {
    std::chrono::milliseconds ping;
    std::chrono::milliseconds silence;
    std::chrono::milliseconds stable;
};
// `ping_period` is the platform's; VEXALO_TEST_RELAY_PING_MS (tests only) replaces it by that many
// milliseconds, and then the silence limit is three periods and a stable connection one period.
RelayKeepalive relay_keepalive(std::chrono::milliseconds ping_period);
inline constexpr const char* kRelayTestPingVariable = "VEXALO_TEST_RELAY_PING_MS";

// The messages of one connection that wait for their turn. Every message of a listed sender is
// served before any of an unlisted one, so a flood of strangers cannot hold the owner back; within
// each group the order is the arrival order. Unlisted senders may have at most kPerSender messages
// waiting each and kOverall together; the caller drops (and logs) a message refused beyond that.
template <class Item>
class RelayServeQueue {
  public:
    static constexpr std::size_t kPerSender = 10;
    static constexpr std::size_t kOverall = 100;
    enum class Pushed { Queued, SenderFull, QueueFull };

    Pushed push(Item item, bool listed, const std::string& sender) {
        if (listed) {
            listed_.push_back(std::move(item));
            return Pushed::Queued;
        }
        auto count = waiting_.find(sender);
        if (count != waiting_.end() && count->second >= kPerSender) return Pushed::SenderFull;
        if (unlisted_.size() >= kOverall) return Pushed::QueueFull;
        ++waiting_[sender];
        unlisted_.emplace_back(sender, std::move(item));
        return Pushed::Queued;
    }
    std::optional<Item> pop() {
        if (!listed_.empty()) {
            Item item = std::move(listed_.front());
            listed_.pop_front();
            return item;
        }
        if (unlisted_.empty()) return std::nullopt;
        auto [sender, item] = std::move(unlisted_.front());
        unlisted_.pop_front();
        if (auto count = waiting_.find(sender); count != waiting_.end() && --count->second == 0) waiting_.erase(count);
        return std::move(item);
    }
    bool empty() const { return listed_.empty() && unlisted_.empty(); }

  private:
    std::deque<Item> listed_;
    std::deque<std::pair<std::string, Item>> unlisted_;
    std::map<std::string, std::size_t> waiting_;  // unlisted sender → messages waiting
};

// At most this many events are taken in one after another while messages wait to be served.
inline constexpr std::size_t kRelayIntakeBurst = 256;

// The relay log line of a message dropped because its unlisted sender's queue or the queue of all
// unlisted senders is full.
std::string dropped_message_text(const std::string& sender, bool sender_full);

// Runs `work` on a thread of its own. Meanwhile `tick` runs whenever `next_tick()` has passed and
// the wait ends at once when `stop_now()` holds (the work is abandoned: its thread runs on and its
// result is dropped). Ends: the work's result, stopped, or the first tick error.
struct ServedWorkEnd {
    enum class Kind { Done, Stopped, TickFailed } kind = Kind::Done;
    bool result = false;
    std::string error;
};
ServedWorkEnd run_while_serving(std::function<bool()> work, const util::StopReceiver& stop,
                                const std::function<bool()>& stop_now,
                                const std::function<std::chrono::steady_clock::time_point()>& next_tick,
                                const std::function<std::optional<std::string>()>& tick);

}  // namespace remote_chat::handler
