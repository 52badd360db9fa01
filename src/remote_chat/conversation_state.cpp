// The conversation files remote_chat_sessions_<platform>.toml (and the older shared
// remote_chat_sessions.toml, read only while the platform's own file does not exist).
#include "remote_chat/conversation_state.hpp"
#include "home/home.hpp"


#include "config/settings.hpp"
#include "config/toml_read.hpp"
#include "logging/logging.hpp"
#include "remote_chat/settings_store.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/toml_writer.hpp"

namespace remote_chat {

namespace {

namespace tr = config::toml_read;

// One chat as the file holds it, before blank ids are dropped and the history is cut to its limit.
// The unknown keys are carried along so that the next save can write them back.
struct StoredSession {
    std::optional<std::string> session_id;
    std::vector<HistoryMessage> history;
    std::vector<std::pair<std::string, std::string>> unknown_keys;
};

// The file's contents as read, still unchecked; load_relay_conversation_state moves the usable
// parts into the running state.
struct StoredFile {
    std::map<std::string, StoredSession> chats;
    std::vector<std::string> seen_message_ids;
    std::map<std::string, PendingRemoteReply> pending_replies;
    std::vector<std::string> stranger_order;  // least recently heard first
    std::vector<std::pair<std::string, std::string>> unknown_keys;
};

// Reads into a local first, so `out` is assigned only once the value has proved to be a string and
// otherwise keeps what it had.
util::Status read_opt(const toml::node& n, std::optional<std::string>& out) {
    std::string v;
    VX_TRY(tr::read_string(n, v));
    out = std::move(v);
    return {};
}

util::Status read_history(const toml::node& node, HistoryMessage& m) {
    return tr::read_record(
        node, "HistoryMessage",
        {{"role", true, [&](const toml::node& n) { return tr::read_string(n, m.role); }},
         {"content", true, [&](const toml::node& n) { return tr::read_string(n, m.content); }}},
        m.unknown_keys);
}

// relay_mode and updated_at are read and thrown away, because each save writes them afresh. They
// are still named here so that they do not land in unknown_keys, which would write them a second
// time beside the new values.
util::Status read_session(const toml::node& node, StoredSession& s) {
    std::string ignored;
    return tr::read_record(
        node, "RemoteConversationSession",
        {{"session_id", false, [&](const toml::node& n) { return read_opt(n, s.session_id); }},
         {"history", false, [&](const toml::node& n) { return tr::read_list(n, s.history, read_history); }},
         {"relay_mode", false, [&](const toml::node& n) { return tr::read_string(n, ignored); }},
         {"updated_at", false, [&](const toml::node& n) { return tr::read_string(n, ignored); }}},
        s.unknown_keys);
}

// Takes the fields as they stand, blank or not; usable_pending decides later whether the reply is
// kept.
util::Status read_pending(const toml::node& node, PendingRemoteReply& p) {
    return tr::read_record(
        node, "PendingRemoteReply",
        {{"chat_id", true, [&](const toml::node& n) { return tr::read_string(n, p.chat_id); }},
         {"user_text", true, [&](const toml::node& n) { return tr::read_string(n, p.user_text); }},
         {"assistant_reply", true,
          [&](const toml::node& n) { return tr::read_string(n, p.assistant_reply); }},
         {"session_id", false, [&](const toml::node& n) { return read_opt(n, p.session_id); }},
         {"local_failed", false, [&](const toml::node& n) { return tr::read_bool(n, p.local_failed); }},
         {"event_id", false, [&](const toml::node& n) { return read_opt(n, p.event_id); }},
         {"updated_at", false, [&](const toml::node& n) { return read_opt(n, p.updated_at); }}},
        p.unknown_keys);
}

// Reads a table whose keys are ids, building each item fully before it enters the map. The first
// entry the reader refuses ends the whole read with its error, so one malformed chat makes the
// file count as unreadable.
template <class T, class Reader>
util::Status read_table_of(const toml::node& node, std::map<std::string, T>& out, Reader&& reader) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return util::err("invalid type: expected a map");
    for (const auto& [key, value] : *table) {
        T item{};
        VX_TRY(reader(value, item));
        out.emplace(std::string(key.str()), std::move(item));
    }
    return {};
}

// Syntax errors and wrongly typed fields give the same message; the underlying detail is not
// passed on. A caller gets either the complete file or nothing, so a half-read store is never
// used.
util::Result<StoredFile> parse_file(const std::string& text) {
    auto doc = tr::parse_document(text);
    if (!doc) return util::err("解析远程会话上下文文件失败");
    StoredFile file;
    std::string ignored;
    auto read = tr::read_record(
        *doc, "RemoteConversationStore",
        {{"chats", false, [&](const toml::node& n) { return read_table_of(n, file.chats, read_session); }},
         {"seen_message_ids", false,
          [&](const toml::node& n) { return tr::read_string_list(n, file.seen_message_ids); }},
         {"pending_replies", false,
          [&](const toml::node& n) { return read_table_of(n, file.pending_replies, read_pending); }},
         {"stranger_order", false,
          [&](const toml::node& n) { return tr::read_string_list(n, file.stranger_order); }},
         {"updated_at", false, [&](const toml::node& n) { return tr::read_string(n, ignored); }}},
        file.unknown_keys);
    if (!read) return util::err("解析远程会话上下文文件失败");
    return file;
}

// Gives absent and blank values one form, so that later code need only test whether the optional
// is set.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& v) {
    if (!v || util::is_blank(*v)) return std::nullopt;
    return util::trim_copy(*v);
}

// A pending reply is usable when its message id, chat and reply are not blank; kept trimmed.
std::optional<std::pair<std::string, PendingRemoteReply>> usable_pending(const std::string& id,
                                                                         const PendingRemoteReply& p) {
    if (util::is_blank(id) || util::is_blank(p.chat_id) || util::is_blank(p.assistant_reply))
        return std::nullopt;
    // The user's text may be blank and does not disqualify the reply. Copying the whole record
    // first carries over local_failed, updated_at and the unknown keys, which need no trimming.
    PendingRemoteReply kept = p;
    kept.chat_id = util::trim_copy(p.chat_id);
    kept.user_text = util::trim_copy(p.user_text);
    kept.assistant_reply = util::trim_copy(p.assistant_reply);
    kept.session_id = trimmed_or_absent(p.session_id);
    kept.event_id = trimmed_or_absent(p.event_id);
    return std::make_pair(util::trim_copy(id), std::move(kept));
}

// The set answers whether an id was seen and the queue remembers its age; both must hold the same
// ids. The id is erased from the set while the queue's front still exists, since popping destroys
// it.
void drop_oldest_seen(RelayConversationState& state) {
    while (state.seen_message_order.size() > kSeenMessageLimit) {
        state.seen_message_set.erase(state.seen_message_order.front());
        state.seen_message_order.pop_front();
    }
}

// The last n items in their original order, or all of them when there are fewer.
template <class T>
std::vector<T> last_n(const std::vector<T>& items, std::size_t n) {
    if (items.size() <= n) return items;
    return std::vector<T>(items.end() - static_cast<std::ptrdiff_t>(n), items.end());
}

}  // namespace

std::filesystem::path remote_conversation_store_path(std::string_view platform) {
    return home::get_settings_dir() /
           ("remote_chat_sessions_" + normalize_conversation_platform(platform) + ".toml");
}

// Builds the state from the platform's own file, or from the shared one when that does not exist.
// An unreadable file gives an empty state and not an error, so the relay can still start. The ids,
// histories and replies pass through the same limits and trimming that later changes rely on.
RelayConversationState load_relay_conversation_state(std::string_view platform) {
    RelayConversationState state;
    auto path = remote_conversation_store_path(platform);
    std::error_code ec;
    const bool own_file = std::filesystem::exists(path, ec);
    if (!own_file) {
        path = home::get_settings_dir() / "remote_chat_sessions.toml";
        if (!std::filesystem::exists(path, ec)) return state;
    }
    std::optional<StoredFile> file;
    if (auto text = util::read_utf8_file(path)) {
        if (auto parsed = parse_file(*text)) file = std::move(*parsed);
    }
    if (!file) {
        // Only the platform's own file is marked for backup. Saving goes to that path and never to
        // the shared file, so an unreadable shared file is not at risk of being overwritten.
        state.back_up_unusable_file = own_file;
        return state;
    }

    for (const auto& [chat_id, session] : file->chats) {
        // A blank chat id is skipped with its whole session. Other ids are used as keys exactly as
        // stored, while the session id is trimmed.
        if (util::is_blank(chat_id)) continue;
        if (session.session_id && !util::is_blank(*session.session_id))
            state.chat_session_ids[chat_id] = util::trim_copy(*session.session_id);
        if (!session.history.empty())
            state.chat_histories[chat_id] = last_n(session.history, kChatHistoryLimit);
        if (!session.unknown_keys.empty()) state.chat_unknown_keys[chat_id] = session.unknown_keys;
    }
    state.unknown_keys = std::move(file->unknown_keys);
    for (const auto& id : file->seen_message_ids) {
        if (util::is_blank(id)) continue;
        std::string trimmed = util::trim_copy(id);
        // A repeated id keeps its first place in the order, and the queue gains an entry only when
        // the set did. Without this check the two would differ in size, and dropping the oldest
        // copy would forget an id still queued.
        if (!state.seen_message_set.insert(trimmed).second) continue;
        state.seen_message_order.push_back(std::move(trimmed));
    }
    drop_oldest_seen(state);
    for (const auto& [id, pending] : file->pending_replies) {
        // Ids are trimmed, so two stored keys can meet: " a" and "a" both become "a", and the one
        // later in map order, "a", wins.
        if (auto kept = usable_pending(id, pending))
            state.pending_replies[kept->first] = std::move(kept->second);
    }
    order_strangers_after_load(state, file->stranger_order);
    return state;
}

// Builds the file's text without touching the disk or the state. The same `now` stamps the file,
// each chat and each pending reply, so one save carries a single time.
std::string serialize_conversation_state(const RelayConversationState& state, std::string_view relay_mode,
                                         const std::string& now) {
    util::TomlWriter w;
    std::vector<std::string> seen(state.seen_message_order.begin(), state.seen_message_order.end());
    w.string_array("seen_message_ids", seen);
    if (!state.stranger_order.empty()) {
        std::vector<std::string> order(state.stranger_order.begin(), state.stranger_order.end());
        w.string_array("stranger_order", order);
    }
    w.string("updated_at", now);
    // Top-level values have to be written before the first table: in TOML a key after a table
    // header belongs to that table.
    w.raw_values(state.unknown_keys);

    // The union of both maps, so a chat with only a session id or only a history still gets its
    // table, and one with both gets a single table. The set also gives a stable, sorted order.
    std::set<std::string> chats;
    for (const auto& [id, _] : state.chat_histories) chats.insert(id);
    for (const auto& [id, _] : state.chat_session_ids) chats.insert(id);
    for (const auto& chat : chats) {
        auto history = state.chat_histories.find(chat);
        auto session = state.chat_session_ids.find(chat);
        w.table({"chats", chat});
        if (session != state.chat_session_ids.end()) w.string("session_id", session->second);
        w.string("relay_mode", relay_mode);
        w.string("updated_at", now);
        // The chat's own keys go before its history for the same reason: after the first history
        // header they would be read as part of that message.
        if (auto keys = state.chat_unknown_keys.find(chat); keys != state.chat_unknown_keys.end())
            w.raw_values(keys->second);
        if (history == state.chat_histories.end()) {
            w.empty_array("history");
            continue;
        }
        // Each message becomes its own [[chats.<id>.history]] entry, and their order in the file
        // is the order of the conversation.
        for (const auto& m : last_n(history->second, kChatHistoryLimit)) {
            w.array_table({"chats", chat, "history"});
            w.string("role", m.role);
            w.string("content", m.content);
            w.raw_values(m.unknown_keys);
        }
    }
    for (const auto& [id, pending] : state.pending_replies) {
        // The check made on loading is repeated here, because replies added during the run have
        // not passed through it. An unusable one is left out of the file but stays in the state.
        auto kept = usable_pending(id, pending);
        if (!kept) continue;
        const auto& p = kept->second;
        w.table({"pending_replies", kept->first});
        w.string("chat_id", p.chat_id);
        w.string("user_text", p.user_text);
        w.string("assistant_reply", p.assistant_reply);
        if (p.session_id) w.string("session_id", *p.session_id);
        w.boolean("local_failed", p.local_failed);
        if (p.event_id) w.string("event_id", *p.event_id);
        w.string("updated_at", now);
        w.raw_values(p.unknown_keys);
    }
    return w.text();
}

// Writes the complete state each time, not a difference, to the platform's own path. State first
// loaded from the shared file therefore moves to the platform's file with the first successful
// save, and later loads read that one.
util::Status persist_relay_conversation_state(const RelayConversationState& state,
                                              std::string_view relay_mode, std::string_view platform) {
    const auto path = remote_conversation_store_path(platform);
    if (state.back_up_unusable_file) {
        // The file could not be read when the run began; keep its bytes rather than overwrite them.
        std::error_code ec;
        auto backup = path;
        backup += ".bak";
        if (std::filesystem::exists(path, ec)) {
            std::filesystem::rename(path, backup, ec);
            logging::warn("remote_chat", "会话上下文文件无法读取，已另存为备份",
                          {logging::Field("path", path.string()), logging::Field("backup", backup.string())});
        }
        state.back_up_unusable_file = false;
    }
    const std::string text =
        serialize_conversation_state(state, relay_mode, util::time_format::rfc3339_utc_now());
    VX_TRY_PREFIXED("保存远程会话上下文失败: ", atomic_write(path, text));
    return {};
}

// The '#' in the key is the only mark of a stranger's conversation. Its shorter history, its place
// in stranger_order and the limits on chats and sessions all hang on this test.
bool is_stranger_key(std::string_view key) {
    return key.find('#') != std::string_view::npos;
}

namespace {

// `key` becomes the most recently used stranger conversation; the limits are applied.
void touch_stranger(RelayConversationState& state, const std::string& key) {
    state.stranger_order.remove(key);
    state.stranger_order.push_back(key);
    // Moves a session id from the chat to retired_sessions, so the id is not lost when the chat
    // lets go of it. A chat without a session is left alone, which makes repeated calls harmless.
    auto retire_session = [&state](const std::string& k) {
        auto it = state.chat_session_ids.find(k);
        if (it == state.chat_session_ids.end()) return;
        state.retired_sessions.push_back(it->second);
        state.chat_session_ids.erase(it);
    };
    while (state.stranger_order.size() > kStrangerChatLimit) {
        // A copy, because the pop destroys the list's own string while the key is still needed for
        // the session and the history.
        const std::string oldest = state.stranger_order.front();
        state.stranger_order.pop_front();
        retire_session(oldest);
        state.chat_histories.erase(oldest);
    }
    // `newer` counts the conversations heard after the current one. With five in the order and a
    // session limit of three, the oldest sees 4 and the next 3, so both lose their sessions; the
    // third sees 2 and the loop stops. These chats keep their histories and their places in the
    // order; only the session goes.
    std::size_t newer = state.stranger_order.size();
    for (const std::string& k : state.stranger_order) {
        if (--newer < kStrangerSessionLimit) break;
        retire_session(k);
    }
}

}  // namespace

// Rebuilds the recency order from what was really loaded: a stored key counts only if it still has
// a history or a session. The histories and session ids must therefore be in the state before this
// call.
void order_strangers_after_load(RelayConversationState& state, const std::vector<std::string>& stored_order) {
    std::set<std::string> keys;
    for (const auto& [k, _] : state.chat_histories)
        if (is_stranger_key(k)) keys.insert(k);
    for (const auto& [k, _] : state.chat_session_ids)
        if (is_stranger_key(k)) keys.insert(k);
    // The stored order first (the recency the file kept); keys it does not name (an older file)
    // count as the least recently heard.
    std::list<std::string> order;
    // Remembers the keys already placed, so a key stored twice takes its first position and the
    // loop below adds only the ones left over.
    std::set<std::string> placed;
    for (const auto& k : stored_order)
        if (keys.count(k) && placed.insert(k).second) order.push_back(k);
    // With b stored and a, b and c loaded, a goes in front of b and then c in front of a, giving
    // c, a, b. The unnamed keys are thus the first to reach the limits.
    for (const auto& k : keys)
        if (!placed.count(k)) order.push_front(k);
    state.stranger_order = std::move(order);
    if (!state.stranger_order.empty()) touch_stranger(state, state.stranger_order.back());
}

namespace protocol {

// An id seen before changes nothing and does not become recent again, so ids are forgotten in the
// order they first arrived.
void mark_message_seen(RelayConversationState& state, const std::string& message_id) {
    if (!state.seen_message_set.insert(message_id).second) return;
    state.seen_message_order.push_back(message_id);
    drop_oldest_seen(state);
}

// Adds one exchange and creates the chat's history on first use. Without a reply, or with a blank
// one, only the user's message is stored. The reply is trimmed, the user's text is not.
void append_chat_history(RelayConversationState& state, const std::string& chat_id,
                         const std::string& user_text, const std::optional<std::string>& assistant_reply) {
    const bool stranger = is_stranger_key(chat_id);
    auto& history = state.chat_histories[chat_id];
    // A stranger's exchange is kept short: the file holds up to kStrangerChatLimit of them.
    auto kept = [stranger](std::string text) {
        // The cut counts code points and not bytes, so a multi-byte character is not split.
        return stranger ? util::first_code_points(text, kStrangerHistoryChars) : text;
    };
    history.push_back(HistoryMessage{"user", kept(user_text)});
    if (assistant_reply && !util::is_blank(*assistant_reply))
        history.push_back(HistoryMessage{"assistant", kept(util::trim_copy(*assistant_reply))});
    const std::size_t limit = stranger ? kStrangerHistoryLimit : kChatHistoryLimit;
    // Drops from the front, so the newest messages remain: with a limit of 4 and 6 messages the
    // first two go.
    if (history.size() > limit)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(limit));
    // Runs last, as it may erase the histories of older strangers. This chat has by then become
    // the newest, so the limit reaches the others first.
    if (stranger) touch_stranger(state, chat_id);
}

}  // namespace protocol

}  // namespace remote_chat
