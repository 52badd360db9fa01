#pragma once
// The session store: one folder per conversation under .vexalo/work/sessions holding `state.json`
// (the session record), `messages.jsonl` (the message log) and `task.json` (see session/task.hpp).
//
// Files are the state of record. The shared session list is a 20-second cache over the folder scan;
// every save puts the new record into it, removal takes the id out. Asked for after half its
// lifetime, the list is answered at once and rescanned in the background; a rescan that finds every
// folder's files as they were keeps the list. Every operation that takes a
// session id checks it (1 to 128 bytes of ASCII letters, digits, "_" and "-") before a path is built.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "util/result.hpp"

namespace session {

// ---- records (state.json) ----

enum class SessionState { Active, Paused, Completed, Crashed };
const char* state_name(SessionState state);

struct ContextCompression {
    std::string summary;
    std::uint32_t compressed_up_to_message_index = 0;
    std::string compressed_at;
    std::optional<std::uint64_t> total_compressed_prompt_tokens;
    std::optional<std::uint64_t> total_compressed_completion_tokens;
};

// A record's top-level fields that this version does not know, in their order (see unknown_fields.hpp).
using UnknownFields = std::shared_ptr<const app::OrderedJson>;

struct SessionInfo {
    std::string id;
    SessionState state = SessionState::Active;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> project_path;
    std::uint32_t message_count = 0;
    std::uint32_t steps = 0;
    std::optional<std::string> title;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> source;
    std::optional<std::string> source_label;
    std::optional<std::string> source_platform;
    std::optional<std::string> source_chat_id;
    // Set (true) once a relayed message of a sender not on the owner's list was stored here: the
    // page then continues it in chat mode only, and memory never learns from it.
    std::optional<bool> unlisted_sender;
    bool pinned = false;
    std::optional<std::string> character_id;
    std::optional<ContextCompression> context_compression;
    std::optional<std::string> parent_session_id;
    std::optional<std::uint32_t> fork_at_message_index;
    std::optional<std::vector<std::string>> child_session_ids;
    // What a newer version wrote into state.json beside the fields above: written back after them.
    UnknownFields unknown_fields;
};

using SessionList = std::shared_ptr<const std::vector<SessionInfo>>;

// The sessions folder and one session's folder (the latter checks nothing and creates nothing).
std::filesystem::path sessions_root();
std::filesystem::path session_dir(std::string_view id);
// Makes a session's folder (0700) when it is missing, and flushes the new names in sessions/ (and
// in the work folder, for a new sessions/), so a session the user was answered about is found after
// a power cut. `ec` is set on failure.
void make_session_dir(const std::filesystem::path& dir, std::error_code& ec);

bool is_valid_session_id(std::string_view id);
// A given, non-blank id trimmed; otherwise a new UUID. "会话 ID 不合法" when the result breaks the id rule.
util::Result<std::string> resolve_session_id(const std::optional<std::string>& id);

// Lookup: the fresh session list first, else the disk. Nothing for an invalid id or no session.
std::optional<SessionInfo> get_session(std::string_view id);
// Lookup straight from the disk, for read-modify-write: a record taken from the cache could be older
// than `state.json` (a list filled before a concurrent save), and writing it back would lose changes.
std::optional<SessionInfo> get_session_from_disk(std::string_view id);
// The lenient reader of one `state.json`; never fails.
SessionInfo read_session_info(const std::filesystem::path& state_path, std::string_view id);
// The exact text of `state.json` (pretty, 2-space indent, no final newline).
util::Result<std::string> session_info_json(const SessionInfo& info);
// Writes `state.json` atomically, then puts the record into the session list.
util::Status save_session_info(const SessionInfo& info);

util::Result<SessionInfo> update_session_state(std::string_view id, SessionState state,
                                               const std::optional<std::string>& project_path,
                                               const std::optional<std::string>& title);
util::Status rename_session(std::string_view id, std::string_view title);
util::Status set_session_pinned(std::string_view id, bool pinned);
util::Status set_session_character_id(std::string_view id, const std::string& character_id);

std::int64_t session_sort_key(const SessionInfo& info);
// True when `a` comes before `b` in the session list (greater key first, then greater id).
bool session_list_before(const SessionInfo& a, const SessionInfo& b);

// ---- the session list cache ----
// The list while it is within its lifetime; nothing otherwise.
SessionList read_session_list_cache();
// The list: the cached one while within its lifetime (past half of it a rescan starts in the
// background, one at a time), otherwise a rescan's, waited for.
SessionList ensure_session_list_cache();
void upsert_session_list_cache(const SessionInfo& info);
void remove_session_list_cache_item(std::string_view id);
// Ends the shared list's lifetime now, as its 20 seconds running out does: the next
// ensure_session_list_cache scans the folders again.
void expire_session_list_cache();
// Brings the list to the age past which an answer, still from the list, starts a rescan in the
// background, as half its lifetime does.
void age_session_list_cache();
// Called (on the changing thread, no lock held) after each save into the list or removal from it,
// and after a background rescan found a folder changed: the window tells the page to ask again.
void set_session_list_listener(std::function<void()> listener);
// Empties the session list and both task caches.
void clear_all_caches();

// ---- text helpers ----
std::string normalize_text(std::string_view text);
std::string truncate_chars(std::string_view text, std::size_t n);
std::optional<std::uint32_t> parse_u32(const app::Json* value);

// ContextCompression as the compact object of detail answers (keys in record order).
app::OrderedJson context_compression_json(const ContextCompression& c);
// Folder paths as texts, invalid UTF-8 replaced by U+FFFD.
std::vector<std::string> paths_to_texts(const std::vector<std::filesystem::path>& paths);

// ---- the message log (messages.jsonl) ----

struct SessionMessage {
    std::string role;
    app::Json content;  // null when the line has none
    std::optional<std::string> timestamp;
    app::Json extra = app::Json::object();  // every other key, ordered by key
};

struct HistoryMessage {
    std::string role;
    std::string content;
};

// Appends one line (keys in byte order). The line always starts on a fresh line and is written in one
// piece, so a failed append never glues the next message onto a broken one.
util::Status append_message(const std::filesystem::path& log_path, std::string_view role,
                            std::string_view content, std::string_view timestamp, const app::Json* extra);
// The same line, the content lent rather than copied: a long content is escaped 128 KiB at a
// time into one buffer and written piece by piece, so a long answer is not held twice. The content
// is as it was when this returns, whatever the outcome.
util::Status append_message_lent(const std::filesystem::path& log_path, std::string_view role,
                                 std::string& content, std::string_view timestamp, const app::Json* extra);
// One line to append: its role, content (read, or lent below), time stamp and further keys.
struct LogLine {
    std::string_view role;
    std::string_view content;
    std::string_view timestamp;
    const app::Json* extra = nullptr;
    // Set only by code that found `content` to be valid UTF-8: it is not checked again.
    bool content_utf8 = false;
};
// Appends `first` (when given) and `second` together (in one write unless `second` is long), so
// that a failed write (a full disk) leaves neither: a question is never stored without its answer.
// `lent_second`, when given, is `second`'s content lent as for append_message_lent.
util::Status append_message_pair(const std::filesystem::path& log_path, const LogLine* first,
                                 const LogLine& second, std::string* lent_second = nullptr);
void put_extra_str(app::Json& extra, const std::string& key, const std::optional<std::string>& value);
std::uint32_t count_messages(const std::filesystem::path& log_path);
// What tells one state of a log file from another: the file, its size and modification time.
struct LogState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const LogState&) const = default;
};
// The log's state now; none when it cannot be read (a missing log).
std::optional<LogState> log_state(const std::filesystem::path& log_path);
// count_messages of a log after an append, `before` being its state just before the append: when
// this process counted the log last in exactly that state, only the lines added since are read;
// otherwise the whole log is counted.
std::uint32_t recount_messages(const std::filesystem::path& log_path, const std::optional<LogState>& before);

std::optional<SessionMessage> parse_session_message_line(std::string_view line);
// What a reading of a log left out, so that a caller can tell a partial log from a whole one: the
// lines skipped as no readable message (malformed, not UTF-8, cut off; blank lines are no loss and
// are not counted), and the error that ended the reading early (the log is there but cannot be
// opened, or a read failed), which leaves out everything after it. A missing log is an empty one.
// Only the part a reader looked at counts: a window or a tail stops once it has its messages.
struct LogLoss {
    std::size_t damaged_lines = 0;
    std::optional<std::string> read_error;
    bool whole() const { return damaged_lines == 0 && !read_error; }
};
struct SessionLog {
    std::vector<SessionMessage> messages;
    LogLoss lost;
};
// Every readable message in file order. Lines that are blank, malformed or not UTF-8 are skipped;
// none of them hides the lines after it.
SessionLog read_session_log(std::string_view id);
std::vector<SessionMessage> read_session_messages(std::string_view id);
// The last `limit` messages, read backwards from the end of the log in 8 KiB blocks.
SessionLog read_session_log_tail(std::string_view id, std::size_t limit);
std::vector<SessionMessage> read_session_messages_tail(std::string_view id, std::size_t limit);
// `limit` valid messages after skipping `offset` valid ones.
SessionLog read_session_log_range(const std::filesystem::path& path, std::size_t offset, std::size_t limit);
std::vector<SessionMessage> read_session_messages_range_from_path(const std::filesystem::path& path,
                                                                  std::size_t offset, std::size_t limit);
// One compact line: role, content, timestamp, then the further keys in key order.
util::Result<std::string> write_session_message(const SessionMessage& message);
app::OrderedJson session_message_json(const SessionMessage& message);
// The history a model is shown: every message but the replies of failed turns.
std::vector<HistoryMessage> to_history_messages(const std::vector<SessionMessage>& messages);

// The keys of a stored assistant line that this version reads back: the usage of the turn that
// answered and its model (each written only when known), and the mark of a failed turn. A value of
// another kind reads as not given.
struct ReplyKeys {
    std::optional<std::uint64_t> prompt_tokens;      // "usage_prompt_tokens"
    std::optional<std::uint64_t> completion_tokens;  // "usage_completion_tokens"
    std::optional<std::string> model;                // "model", never written empty
    // "failed": true on a failed turn's stored reply (a model error, no model, a cut-off run); the
    // key is written only then, so older logs read as answered. Such a reply is shown as the error
    // it was, and kept out of model histories, memory learning and summaries.
    bool failed = false;
};
ReplyKeys reply_keys_of(const SessionMessage& message);
// `extra` (an object, or none) with the keys `keys` gives written over it.
app::Json with_reply_keys(std::optional<app::Json> extra, const ReplyKeys& keys);
bool is_failed_reply(const SessionMessage& message);
// `extra` (an object, or none) with the mark added.
app::Json with_failed_mark(std::optional<app::Json> extra);

// ---- removal, archiving, forks, default sessions, compression record ----
util::Status delete_session(std::string_view id);
util::Status archive_session(std::string_view id);
std::vector<std::string> collect_descendant_session_ids(std::string_view id);
// Removes the session and, with cascade, its fork subtree first (results of the descendants are
// ignored). A default session is refused before anything is removed.
util::Status remove_session_cascading(std::string_view id, bool cascade, bool archive);

util::Result<SessionInfo> get_or_create_default_session(const std::string& character_id);
util::Status update_context_compression(std::string_view id, const ContextCompression& compression);
// Copies the parent's first `n` messages into a new session and links both. On a failure after the
// fork's folder was made, the folder is removed again.
util::Result<SessionInfo> fork_session(const std::string& parent_id, std::uint32_t n);

// ---- recording a chat exchange ----
struct SessionSourceMetadata {
    std::string source;
    std::optional<std::string> source_label;
    std::optional<std::string> source_platform;
    std::optional<std::string> source_chat_id;
    std::optional<std::string> source_message_id;
    std::optional<std::string> source_event_id;
    bool unlisted_sender = false;  // marks the session for good (SessionInfo::unlisted_sender)
};

app::Json build_source_message_extra(const SessionSourceMetadata& source, const std::string& direction);
// Whether storing an exchange closes the session's running state (an answered turn) or leaves it
// open (a stopped turn, one cut off by the round limit).
enum class Completion { MarkDone, KeepOpen };

// One user message and its answer, stored together.
struct Exchange {
    std::optional<std::string> session_id;  // a new session when absent
    std::string user_text;
    std::string assistant_text;
    // Set only by code that found `assistant_text` to be valid UTF-8: its line is written without
    // checking it again.
    bool assistant_text_utf8 = false;
    std::optional<std::string> project_path;
    std::optional<SessionSourceMetadata> source;
    std::optional<app::Json> assistant_extra;
};
// Stores the exchange; gives the id of the session it went into.
util::Result<std::string> record_exchange(const Exchange& exchange, Completion completion);
// The same, the assistant text lent for its line's write (see append_message_lent): a long answer
// is stored without a second copy of it. The exchange is as it was when this returns.
util::Result<std::string> record_exchange_lending_reply(Exchange& exchange, Completion completion);

// ---- context statistics ----
struct SessionContextInfo {
    std::uint64_t total_prompt_tokens = 0;
    std::uint64_t total_completion_tokens = 0;
    std::uint32_t message_count = 0;
    std::optional<ContextCompression> compression;
};
util::Result<SessionContextInfo> get_session_context_info(std::string_view session_id);

}  // namespace session
