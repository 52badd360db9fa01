// Session records: ids, the `state.json` reader and writer, lookups, the small updates, the sort
// order, the shared session list and the text helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include "home/home.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "app/runtime.hpp"
#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "session/record_batch.hpp"
#include "session/session.hpp"
#include "session/task.hpp"
#include "session/stored_record.hpp"
#include "session/unknown_fields.hpp"
#include "util/excerpt.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

constexpr auto kListLifetime = std::chrono::seconds(20);
constexpr auto kRevalidateAge = std::chrono::seconds(10);

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool file_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lenient reader of a `state.json` text; an empty text gives the default record.
// `damaged`, when given, is set when the text holds something that is not a JSON object.
SessionInfo parse_session_info(std::string_view text, std::string_view id, bool* damaged = nullptr);

// The record of a session folder that is known to exist: `state.json` when present (or held by this
// thread's open batch), the message count from the log when the record gives none.
// `has_state` and `has_log` are what the caller found when it looked at the two files.
std::optional<SessionInfo> read_folder(const fs::path& dir, std::string_view id, bool has_state,
                                       bool has_log) {
    fs::path state = dir / "state.json";
    fs::path log = dir / "messages.jsonl";
    const std::string* held = RecordBatchAccess::held_state_text(id);
    has_state = has_state || held != nullptr;
    if (!has_state && !has_log) return std::nullopt;
    SessionInfo info;
    if (held) {
        info = parse_session_info(*held, id);
    } else if (has_state) {
        info = read_session_info(state, id);
    } else {
        info.id = std::string(id);
    }
    if (info.message_count == 0 && has_log) info.message_count = count_messages(log);
    return info;
}

std::optional<SessionInfo> read_folder(const fs::path& dir, std::string_view id) {
    return read_folder(dir, id, file_exists(dir / "state.json"), file_exists(dir / "messages.jsonl"));
}

// What a folder's two files were when its record was last read from them: a file replaced, written
// or removed since then differs in one of these.
struct FileMark {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileMark&) const = default;
};

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The marks of `name` below the folder open as `dir`, looked at as the readers open it (links
// followed).
FileMark mark_of(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, 0) != 0) return {};
    return FileMark{true, st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::int64_t realtime_ns() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// A folder's marks, taken just before its record was read.
struct FolderMarks {
    FileMark state;
    FileMark log;
    std::int64_t taken_ns = 0;
};
using FolderMarkMap = std::unordered_map<std::string, FolderMarks>;

// A file's time stamps are only as fine as the kernel's clock tick, and a replaced file may get the
// inode number its predecessor freed: a file changed less than a second before its marks were taken
// could change again with the same marks, so such a folder is read again at the next scan.
constexpr std::int64_t kSettledNs = 1'000'000'000;

bool still_as_read(const FolderMarks& before, const FileMark& state, const FileMark& log) {
    if (before.state != state || before.log != log) return false;
    const std::int64_t changed = std::max(state.ctime_ns, log.ctime_ns);
    return changed + kSettledNs < before.taken_ns;
}

// The shared session list. Internally mutable so that an upsert can change it in place when no one
// else holds it; handed out as a read-only snapshot. Once it is out of date, the next scan reuses
// the records of the folders whose files are still as they were when read (`marks`), and reads the
// rest, so a rescan of many unchanged sessions costs two file looks each rather than a parse; a
// rescan that finds every folder as it was keeps the list as it is.
struct ListRegistry {
    // Guards every field below.
    std::mutex mutex;
    std::shared_ptr<std::vector<SessionInfo>> items;
    std::chrono::steady_clock::time_point expires_at;
    // From here on an answer still comes from the list at once, and a rescan starts in the
    // background, so a list asked for now and then is kept fresh without anyone waiting for a scan.
    std::chrono::steady_clock::time_point revalidate_at;
    std::shared_ptr<const FolderMarkMap> marks;
    // The scanned list the marks belong to, as read (an upsert or removal changes only `items`).
    std::shared_ptr<const std::vector<SessionInfo>> marked_items;
    // A background rescan was started and has not ended.
    bool revalidating = false;
    // A scan is between its reading and its commit: the saves and removals made meanwhile are kept
    // here in order and applied to what it read, which may predate them.
    bool scanning = false;
    std::vector<std::pair<std::string, std::optional<SessionInfo>>> changed_while_scanning;
    // Counts clear_all_caches: a scan that began before a clearing never fills the list after it.
    std::uint64_t epoch = 0;
    std::function<void()> listener;
};

ListRegistry& list_registry() {
    static ListRegistry r;
    return r;
}

// One scan at a time; a caller that needs a fresh list waits for the running scan and takes its list.
std::mutex& scan_mutex() {
    static std::mutex m;
    return m;
}

void make_private(std::shared_ptr<std::vector<SessionInfo>>& items) {
    if (items.use_count() > 1) items = std::make_shared<std::vector<SessionInfo>>(*items);
}

std::string sys_error(const std::error_code& ec) {
    return ec.message();
}

}  // namespace

const char* state_name(SessionState s) {
    switch (s) {
        case SessionState::Active:
            return "active";
        case SessionState::Paused:
            return "paused";
        case SessionState::Completed:
            return "completed";
        case SessionState::Crashed:
            return "crashed";
    }
    return "active";
}

fs::path sessions_root() {
    return home::get_vexalo_dir() / "sessions";
}
fs::path session_dir(std::string_view id) {
    return sessions_root() / std::string(id);
}

bool is_valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

util::Result<std::string> resolve_session_id(const std::optional<std::string>& id) {
    std::string out;
    if (id) out = std::string(util::trim(*id));
    if (out.empty()) out = util::uuid_v4();
    if (!is_valid_session_id(out)) return util::err("会话 ID 不合法");
    return out;
}

std::optional<std::uint32_t> parse_u32(const app::Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (v->is_string()) {
        std::string_view t = util::trim(v->get_ref<const std::string&>());
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n > 0xFFFFFFFFull) return std::nullopt;
        }
        return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

namespace {

// A `state.json` text that holds something but does not read as a JSON object: read as the
// default record, and worth keeping before a save replaces it.
bool is_damaged_record(std::string_view text) {
    if (util::trim(text).empty()) return false;
    app::Json doc = app::Json::parse(text.begin(), text.end(), nullptr, false);
    return doc.is_discarded() || !doc.is_object();
}

// The `state.json` files this process found damaged and has not saved over yet.
struct DamagedRecords {
    // Guards paths.
    std::mutex mutex;
    std::set<std::string> paths;
};

DamagedRecords& damaged_records() {
    static DamagedRecords d;
    return d;
}

// Before a save replaces a `state.json` that was read as damaged, its text is kept beside it as
// `state.json.bak`, so that what the file held can still be rescued by hand.
util::Status keep_damaged_record(const fs::path& state) {
    {
        DamagedRecords& d = damaged_records();
        std::lock_guard lock(d.mutex);
        if (d.paths.erase(state.string()) == 0) return {};
    }
    auto text = util::read_file(state);
    if (!text || !is_damaged_record(*text)) return {};
    fs::path backup = state;
    backup += ".bak";
    if (auto failure = config::settings::replace_file(backup, *text))
        return util::err("备份损坏的会话状态失败 " + util::utf8_lossy(backup.string()) + ": " +
                         failure->cause);
    return {};
}

}  // namespace

SessionInfo read_session_info(const fs::path& path, std::string_view id) {
    auto text = util::read_file(path);
    if (!text) return parse_session_info({}, id);
    bool damaged = false;
    SessionInfo info = parse_session_info(*text, id, &damaged);
    if (damaged) {
        bool first = false;
        {
            DamagedRecords& d = damaged_records();
            std::lock_guard lock(d.mutex);
            if (d.paths.size() >= 1024) d.paths.clear();
            first = d.paths.insert(path.string()).second;
        }
        // Once for each time the file is found so, until a save keeps it beside.
        if (first)
            logging::warn("vexalo_work_lib::session::records",
                          "会话状态文件无法解析，按默认记录读取；下次保存时原文件将保留为 state.json.bak",
                          {{"path", util::utf8_lossy(path.string())}});
    }
    return info;
}

namespace {

// ---- the state.json record

// A text with something besides blanks, trimmed; a blank one reads as none.
bool read_trimmed(const app::Json& v, std::optional<std::string>& out) {
    if (!v.is_string()) return false;
    std::string_view t = util::trim(v.get_ref<const std::string&>());
    if (t.empty()) return false;
    out = std::string(t);
    return true;
}

// A count written by hand or by an older version may be a text of digits.
bool read_count(const app::Json& v, std::uint32_t& out) {
    auto n = parse_u32(&v);
    if (!n) return false;
    out = *n;
    return true;
}
bool read_optional_count(const app::Json& v, std::optional<std::uint32_t>& out) {
    out = parse_u32(&v);
    return out.has_value();
}

// Any letter case; an unknown state reads as active.
bool read_state(const app::Json& v, SessionState& out) {
    if (!v.is_string()) return false;
    std::string s = ascii_lower(v.get<std::string>());
    if (s == "paused")
        out = SessionState::Paused;
    else if (s == "completed")
        out = SessionState::Completed;
    else if (s == "crashed")
        out = SessionState::Crashed;
    return true;
}

// A pin as a boolean, a number or a word of assent.
bool read_pinned(const app::Json& v, bool& out) {
    if (v.is_boolean()) {
        out = v.get<bool>();
    } else if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>() != 0;
    } else if (v.is_number_integer()) {
        out = v.get<std::int64_t>() > 0;
    } else if (v.is_string()) {
        std::string s = ascii_lower(std::string(util::trim(v.get_ref<const std::string&>())));
        out = s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
    } else {
        out = false;
    }
    return true;
}

// Only a true is kept: the mark is never taken back.
bool read_set_mark(const app::Json& v, std::optional<bool>& out) {
    if (!v.is_boolean() || !v.get<bool>()) return false;
    out = true;
    return true;
}

// A list of texts with at least one; anything else reads as none.
bool read_ids(const app::Json& v, std::optional<std::vector<std::string>>& out) {
    if (!v.is_array() || v.empty()) return false;
    std::vector<std::string> ids;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        ids.push_back(item.get<std::string>());
    }
    out = std::move(ids);
    return true;
}

bool read_index(const app::Json& v, std::uint32_t& out) {
    auto n = stored::unsigned_of(v);
    if (!n || *n > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(*n);
    return true;
}
bool read_tokens(const app::Json& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) return true;
    out = stored::unsigned_of(v);
    return out.has_value();
}

// The summary of the messages folded away; all or nothing.
constexpr auto kCompressionFields = stored::table<ContextCompression>(
    stored::field("summary", &ContextCompression::summary, stored::read_text).required().strict(),
    stored::field("compressed_up_to_message_index", &ContextCompression::compressed_up_to_message_index,
                  read_index)
        .required()
        .strict(),
    stored::field("compressed_at", &ContextCompression::compressed_at, stored::read_text).required().strict(),
    stored::field("total_compressed_prompt_tokens", &ContextCompression::total_compressed_prompt_tokens,
                  read_tokens)
        .strict(),
    stored::field("total_compressed_completion_tokens", &ContextCompression::total_compressed_completion_tokens,
                  read_tokens)
        .strict());

bool read_compression(const app::Json& v, std::optional<ContextCompression>& out) {
    if (!v.is_object()) return false;
    ContextCompression c;
    if (!stored::read(kCompressionFields, v, c)) return false;
    out = std::move(c);
    return true;
}

app::OrderedJson state_json(const SessionState& s) {
    return state_name(s);
}
app::OrderedJson compression_json(const std::optional<ContextCompression>& c) {
    return c ? context_compression_json(*c) : app::OrderedJson(nullptr);
}
bool unless_set(const std::optional<bool>& v) {
    return !v.value_or(false);
}
bool unless_given(const std::optional<std::vector<std::string>>& v) {
    return !v.has_value();
}

using SI = SessionInfo;
// The id is the folder's name, whatever the file says; it is written for a reader by hand.
constexpr auto kStateFields = stored::table<SI>(
    stored::field<SI, std::string>("id", &SI::id, nullptr),
    stored::field("state", &SI::state, read_state, state_json),
    stored::field("created_at", &SI::created_at, read_trimmed),
    stored::field("updated_at", &SI::updated_at, read_trimmed),
    stored::field("project_path", &SI::project_path, read_trimmed),
    stored::field("message_count", &SI::message_count, read_count),
    stored::field("steps", &SI::steps, read_count),
    stored::field("title", &SI::title, read_trimmed),
    stored::field("pid", &SI::pid, read_optional_count),
    stored::field("source", &SI::source, read_trimmed),
    stored::field("source_label", &SI::source_label, read_trimmed),
    stored::field("source_platform", &SI::source_platform, read_trimmed),
    stored::field("source_chat_id", &SI::source_chat_id, read_trimmed),
    stored::field("unlisted_sender", &SI::unlisted_sender, read_set_mark).left_out_when(unless_set),
    stored::field("pinned", &SI::pinned, read_pinned),
    stored::field("character_id", &SI::character_id, read_trimmed),
    stored::field("context_compression", &SI::context_compression, read_compression, compression_json),
    stored::field("parent_session_id", &SI::parent_session_id, read_trimmed),
    stored::field("fork_at_message_index", &SI::fork_at_message_index, read_optional_count),
    stored::field("child_session_ids", &SI::child_session_ids, read_ids).left_out_when(unless_given));

SessionInfo parse_session_info(std::string_view text, std::string_view id, bool* damaged) {
    SessionInfo info;
    info.id = std::string(id);
    if (text.empty()) return info;
    // A key repeated inside "context_compression" makes that field unreadable; elsewhere the last
    // value of a repeated key counts.
    std::vector<std::set<std::string>> keys;
    std::string top_key;
    bool compression_duplicate = false;
    auto cb = [&](int, app::Json::parse_event_t ev, app::Json& parsed) {
        using E = app::Json::parse_event_t;
        if (ev == E::object_start) {
            keys.emplace_back();
        } else if (ev == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (ev == E::key && !keys.empty()) {
            const std::string& k = parsed.get_ref<const std::string&>();
            if (keys.size() == 1) top_key = k;
            if (!keys.back().insert(k).second && keys.size() >= 2 && top_key == "context_compression")
                compression_duplicate = true;
        }
        return true;
    };
    app::Json doc = app::Json::parse(text.begin(), text.end(), cb, false);
    if (doc.is_discarded() || !doc.is_object()) {
        if (damaged) *damaged = !util::trim(text).empty();
        return info;
    }

    // Unreadable fields keep their defaults: the record still lists and opens.
    (void)stored::read(kStateFields, doc, info);
    if (compression_duplicate) info.context_compression.reset();
    info.unknown_fields = unknown_fields_of(text, doc, kStateFields.keys());
    return info;
}

}  // namespace

app::OrderedJson context_compression_json(const ContextCompression& c) {
    return stored::write(kCompressionFields, c);
}

util::Result<std::string> session_info_json(const SessionInfo& info) {
    app::OrderedJson o = stored::write(kStateFields, info);
    append_unknown_fields(o, info.unknown_fields);
    try {
        std::string out;
        out.reserve(128);
        out = o.dump(2);
        return out;
    } catch (const std::exception& e) {
        return util::err("序列化会话状态失败 " + info.id + ": " + e.what());
    }
}

void make_session_dir(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (is_dir(dir)) return;
    const fs::path parent = dir.parent_path();
    const bool new_parent = !is_dir(parent);
    util::create_private_directories(dir, ec);
    if (ec) return;
    if (new_parent) (void)config::settings::sync_folder(parent.parent_path());
    if (auto synced = config::settings::sync_folder(parent); !synced)
        ec = std::error_code(EIO, std::generic_category());
}

util::Result<fs::path> session_info_file(const SessionInfo& info) {
    fs::path dir = session_dir(info.id);
    std::error_code ec;
    make_session_dir(dir, ec);
    if (ec) return util::err("创建会话目录失败 " + util::utf8_lossy(dir.string()) + ": " + sys_error(ec));
    fs::path state = dir / "state.json";
    VX_TRY(keep_damaged_record(state));
    return state;
}

void session_info_written(const SessionInfo& info) {
    upsert_session_list_cache(info);
}

util::Error session_info_write_error(const config::settings::ReplaceFailure& f) {
    using config::settings::ReplaceStep;
    const std::string tmp = util::utf8_lossy(f.temporary.string());
    switch (f.step) {
        case ReplaceStep::Folder:
            return util::err("创建会话目录失败 " + util::utf8_lossy(f.target.parent_path().string()) + ": " +
                             f.cause);
        case ReplaceStep::CreateTemporary:
            return util::err("创建临时文件失败 " + tmp + ": " + f.cause);
        case ReplaceStep::Write:
            return util::err("写入临时文件失败 " + tmp + ": " + f.cause);
        case ReplaceStep::Sync:
            return util::err("同步临时文件失败 " + tmp + ": " + f.cause);
        case ReplaceStep::Rename:
            return util::err("重命名临时文件失败 " + tmp + " -> " + util::utf8_lossy(f.target.string()) +
                             ": " + f.cause);
        case ReplaceStep::SyncFolder:
            break;  // after the rename: the record is in place, its name not yet
    }
    return util::err(f.cause);
}

// The record written as `state.json` into `folder`, which exists, without touching the session
// list: the fork builds its session under another name before it moves it into place.
util::Status write_session_record_into(const fs::path& folder, const SessionInfo& info) {
    auto text = VX_TRY(session_info_json(info));
    if (auto failure = config::settings::replace_file(folder / "state.json", text))
        return session_info_write_error(*failure);
    return {};
}

util::Status write_session_info_text(const SessionInfo& info, const std::string& text) {
    fs::path path = VX_TRY(session_info_file(info));
    if (auto failure = config::settings::replace_file(path, text)) return session_info_write_error(*failure);
    session_info_written(info);
    return {};
}

util::Status save_session_info(const SessionInfo& info) {
    auto text = VX_TRY(session_info_json(info));
    if (RecordBatchAccess::hold_state(info, text)) return {};
    return write_session_info_text(info, text);
}

std::optional<SessionInfo> get_session_from_disk(std::string_view id) {
    if (!is_valid_session_id(id)) return std::nullopt;
    fs::path dir = session_dir(id);
    if (!is_dir(dir) && !RecordBatchAccess::held_state_text(id)) return std::nullopt;
    return read_folder(dir, id);
}

std::optional<SessionInfo> get_session(std::string_view id) {
    if (!is_valid_session_id(id)) return std::nullopt;
    // A record held by this thread's open batch is newer than the list, which gets it at the commit.
    if (RecordBatchAccess::held_state_text(id)) return get_session_from_disk(id);
    if (SessionList list = read_session_list_cache()) {
        for (const SessionInfo& s : *list)
            if (s.id == id) return s;
    }
    return get_session_from_disk(id);
}

util::Result<SessionInfo> update_session_state(std::string_view id, SessionState state,
                                               const std::optional<std::string>& project_path,
                                               const std::optional<std::string>& title) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    std::string now = util::time_format::rfc3339_utc_now();
    SessionInfo info = get_session_from_disk(id).value_or(SessionInfo{});
    info.id = std::string(id);
    if (!info.created_at) info.created_at = now;
    info.updated_at = now;
    if (project_path) {
        std::string_view p = util::trim(*project_path);
        if (!p.empty()) info.project_path = std::string(p);
    }
    if (title) {
        std::string_view t = util::trim(*title);
        if (!t.empty() && (!info.title || util::trim(*info.title).empty())) info.title = std::string(t);
    }
    info.state = state;
    info.pid.reset();
    VX_TRY(save_session_info(info));
    return info;
}

util::Status rename_session(std::string_view id, std::string_view title) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    std::string_view t = util::trim(title);
    if (t.empty()) return util::err("会话标题不能为空");
    auto info = get_session_from_disk(id);
    if (!info) return util::err("会话不存在: " + std::string(id));
    std::string now = util::time_format::rfc3339_utc_now();
    info->title = truncate_chars(t, 80);
    info->updated_at = now;
    if (auto st = save_session_info(*info); !st.ok()) return st;
    if (auto task = load_task_runtime(id)) {
        task->title = *info->title;
        task->updated_at = now;
        (void)save_task_runtime(id, *task);
    }
    return {};
}

util::Status set_session_pinned(std::string_view id, bool pinned) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    auto info = get_session_from_disk(id);
    if (!info) return util::err("会话不存在: " + std::string(id));
    info->pinned = pinned;
    return save_session_info(*info);
}

util::Status set_session_character_id(std::string_view id, const std::string& character_id) {
    if (!is_valid_session_id(id)) return util::err("无效的会话 ID: " + util::excerpt(id));
    SessionInfo info = get_session_from_disk(id).value_or(SessionInfo{});
    info.id = std::string(id);
    if (info.character_id && *info.character_id == character_id) return {};
    info.character_id = character_id;
    return save_session_info(info);
}

std::int64_t session_sort_key(const SessionInfo& info) {
    if (info.updated_at) {
        auto s = util::time_format::parse_rfc3339_seconds(*info.updated_at);
        if (s && *s > 0) return *s;
    }
    if (info.created_at) {
        if (auto s = util::time_format::parse_rfc3339_seconds(*info.created_at)) return *s;
    }
    return 0;
}

namespace {
bool before_by_key(std::int64_t ka, const std::string& ida, std::int64_t kb, const std::string& idb) {
    if (ka != kb) return ka > kb;
    return ida > idb;
}
}  // namespace

bool session_list_before(const SessionInfo& a, const SessionInfo& b) {
    return before_by_key(session_sort_key(a), a.id, session_sort_key(b), b.id);
}

SessionList read_session_list_cache() {
    ListRegistry& r = list_registry();
    std::lock_guard lock(r.mutex);
    if (r.items && std::chrono::steady_clock::now() < r.expires_at) return r.items;
    return nullptr;
}

namespace {

void notify_list_changed() {
    std::function<void()> listener;
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        listener = r.listener;
    }
    if (listener) listener();
}

// `info` put into `v` at its place in the list order, in place of an older record of the same id.
void upsert_into(std::vector<SessionInfo>& v, const SessionInfo& info) {
    auto same = std::find_if(v.begin(), v.end(), [&](const SessionInfo& s) { return s.id == info.id; });
    if (same != v.end()) v.erase(same);
    std::int64_t key = session_sort_key(info);
    auto pos = std::partition_point(v.begin(), v.end(), [&](const SessionInfo& s) {
        return before_by_key(session_sort_key(s), s.id, key, info.id);
    });
    v.insert(pos, info);
}

struct ScannedEntry {
    std::string name;
    FolderMarks marks;
    bool held = false;  // held by this thread's open batch: read from the batch, never reused
};

// The folders of sessions/ that may hold a session, each with its files' marks taken now; none when
// sessions/ cannot be read (a missing folder is an empty list).
void look_at_folders(const fs::path& root, std::vector<ScannedEntry>& out) {
    std::error_code ec;
    const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::directory_iterator it(root, ec);
    if (ec || !root_fd) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        if (!is_valid_session_id(name)) continue;
        std::error_code dir_ec;
        if (!it->is_directory(dir_ec) || dir_ec) continue;
        if (RecordBatchAccess::held_state_text(name)) {
            out.push_back({std::move(name), {}, true});
            continue;
        }
        FolderMarks now{mark_of(root_fd.get(), name + "/state.json"), mark_of(root_fd.get(), name + "/messages.jsonl"),
                        realtime_ns()};
        if (!now.state.exists && !now.log.exists) continue;
        out.push_back({std::move(name), now, false});
    }
}

// Whether every folder is as it was when the marked list was read, and no folder came or went.
bool all_as_read(const std::vector<ScannedEntry>& entries, const FolderMarkMap* marks) {
    if (!marks || marks->size() != entries.size()) return false;
    for (const ScannedEntry& e : entries) {
        if (e.held) return false;
        auto before = marks->find(e.name);
        if (before == marks->end() || !still_as_read(before->second, e.marks.state, e.marks.log)) return false;
    }
    return true;
}

// Scans the folders and commits the list; the caller holds scan_mutex. `rebuilt`, when given, is set
// when some folder had changed, so the list was made anew.
SessionList scan_and_commit(bool* rebuilt = nullptr) {
    ListRegistry& reg = list_registry();
    std::shared_ptr<const FolderMarkMap> old_marks;
    std::shared_ptr<const std::vector<SessionInfo>> old_items;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(reg.mutex);
        old_marks = reg.marks;
        old_items = reg.marked_items;
        epoch = reg.epoch;
        reg.scanning = true;
        reg.changed_while_scanning.clear();
    }
    const fs::path root = sessions_root();
    std::vector<ScannedEntry> entries;
    if (old_marks) entries.reserve(old_marks->size() + 16);
    look_at_folders(root, entries);

    if (old_items && all_as_read(entries, old_marks.get())) {
        std::lock_guard lock(reg.mutex);
        reg.scanning = false;
        reg.changed_while_scanning.clear();
        if (reg.epoch == epoch && reg.items) {
            const auto now = std::chrono::steady_clock::now();
            reg.expires_at = now + kListLifetime;
            reg.revalidate_at = now + kRevalidateAge;
            return reg.items;
        }
        return old_items;
    }

    if (rebuilt) *rebuilt = true;
    std::unordered_map<std::string_view, const SessionInfo*> old_by_id;
    if (old_marks && old_items) {
        old_by_id.reserve(old_items->size());
        for (const SessionInfo& s : *old_items) old_by_id.emplace(s.id, &s);
    }
    auto marks = std::make_shared<FolderMarkMap>();
    marks->reserve(entries.size());
    std::vector<SessionInfo> found;
    found.reserve(entries.size());
    for (ScannedEntry& e : entries) {
        const fs::path dir = root / e.name;
        if (e.held) {
            if (auto info = read_folder(dir, e.name)) found.push_back(std::move(*info));
            continue;
        }
        if (old_marks) {
            auto before = old_marks->find(e.name);
            auto old = old_by_id.find(e.name);
            if (before != old_marks->end() && old != old_by_id.end() &&
                still_as_read(before->second, e.marks.state, e.marks.log)) {
                found.push_back(*old->second);
                marks->emplace(std::move(e.name), before->second);
                continue;
            }
        }
        if (auto info = read_folder(dir, e.name, e.marks.state.exists, e.marks.log.exists)) {
            found.push_back(std::move(*info));
            marks->emplace(std::move(e.name), e.marks);
        }
    }
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(session_sort_key(found[i]), i);
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return before_by_key(a.first, found[a.second].id, b.first, found[b.second].id);
    });
    auto sorted = std::make_shared<std::vector<SessionInfo>>();
    sorted->reserve(found.size());
    for (const auto& [key, index] : order) sorted->push_back(std::move(found[index]));

    std::lock_guard lock(reg.mutex);
    reg.scanning = false;
    auto changed = std::move(reg.changed_while_scanning);
    reg.changed_while_scanning.clear();
    if (reg.epoch != epoch) return sorted;
    // Shared with the list until an upsert or removal makes the list a copy of its own.
    reg.marked_items = sorted;
    reg.marks = std::move(marks);
    if (!changed.empty()) {
        // What this process saved or removed while the folders were read is newer than (or the same
        // as) what the scan found; the marks stay those of the files as read, so the next scan reads
        // those folders again.
        auto items = std::make_shared<std::vector<SessionInfo>>(*sorted);
        for (auto& [id, info] : changed) {
            if (info) {
                upsert_into(*items, *info);
            } else {
                auto it = std::find_if(items->begin(), items->end(), [&](const SessionInfo& s) { return s.id == id; });
                if (it != items->end()) items->erase(it);
            }
        }
        reg.items = std::move(items);
    } else {
        reg.items = sorted;
    }
    const auto now = std::chrono::steady_clock::now();
    reg.expires_at = now + kListLifetime;
    reg.revalidate_at = now + kRevalidateAge;
    return reg.items;
}

void revalidate_in_background() {
    app::runtime::spawn_blocking([] {
        ListRegistry& reg = list_registry();
        bool rebuilt = false;
        {
            std::lock_guard scan(scan_mutex());
            bool due = false;
            {
                std::lock_guard lock(reg.mutex);
                due = reg.items && std::chrono::steady_clock::now() >= reg.revalidate_at;
            }
            // A scan that ran since this was asked for (one that was waited for) made it needless.
            if (due) (void)scan_and_commit(&rebuilt);
        }
        {
            std::lock_guard lock(reg.mutex);
            reg.revalidating = false;
        }
        // A folder changed behind the list, by another process or by hand: whoever shows the list
        // asks again and gets the new one.
        if (rebuilt) notify_list_changed();
    });
}

}  // namespace

SessionList ensure_session_list_cache() {
    ListRegistry& reg = list_registry();
    SessionList current;
    bool revalidate = false;
    {
        std::lock_guard lock(reg.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (reg.items && now < reg.expires_at) {
            current = reg.items;
            if (now >= reg.revalidate_at && !reg.revalidating) revalidate = reg.revalidating = true;
        }
    }
    if (current) {
        if (revalidate) revalidate_in_background();
        return current;
    }
    std::lock_guard scan(scan_mutex());
    // The scan this call waited for may have left a fresh list.
    if (SessionList fresh = read_session_list_cache()) return fresh;
    return scan_and_commit();
}

void expire_session_list_cache() {
    ListRegistry& r = list_registry();
    std::lock_guard lock(r.mutex);
    r.expires_at = std::chrono::steady_clock::time_point{};
    r.revalidate_at = std::chrono::steady_clock::time_point{};
}

void age_session_list_cache() {
    ListRegistry& r = list_registry();
    std::lock_guard lock(r.mutex);
    r.revalidate_at = std::chrono::steady_clock::time_point{};
}

void upsert_session_list_cache(const SessionInfo& info) {
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        if (r.scanning) r.changed_while_scanning.emplace_back(info.id, info);
        if (r.items) {
            make_private(r.items);
            upsert_into(*r.items, info);
            // The list is as fresh as this record; the folders' marks are not, so the next rescan
            // still looks at every folder when the lifetime runs out.
            const auto now = std::chrono::steady_clock::now();
            r.expires_at = now + kListLifetime;
        }
    }
    notify_list_changed();
}

void remove_session_list_cache_item(std::string_view id) {
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        if (r.scanning) r.changed_while_scanning.emplace_back(std::string(id), std::nullopt);
        if (r.items) {
            auto& cur = *r.items;
            auto it = std::find_if(cur.begin(), cur.end(), [&](const SessionInfo& s) { return s.id == id; });
            if (it != cur.end()) {
                std::size_t index = static_cast<std::size_t>(it - cur.begin());
                make_private(r.items);
                r.items->erase(r.items->begin() + static_cast<std::ptrdiff_t>(index));
            }
        }
    }
    notify_list_changed();
}

void set_session_list_listener(std::function<void()> listener) {
    ListRegistry& r = list_registry();
    std::lock_guard lock(r.mutex);
    r.listener = std::move(listener);
}

void clear_all_caches() {
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        r.items.reset();
        r.marks.reset();
        r.marked_items.reset();
        r.changed_while_scanning.clear();
        ++r.epoch;
    }
    clear_task_caches();
}

UnknownFields unknown_fields_of(std::string_view text, const app::Json& doc,
                                std::span<const std::string_view> known) {
    auto is_known = [&](const std::string& key) {
        return std::find(known.begin(), known.end(), key) != known.end();
    };
    bool any = false;
    for (const auto& [key, value] : doc.items()) {
        if (!is_known(key)) {
            any = true;
            break;
        }
    }
    if (!any) return nullptr;
    // Read again keeping the text's order, which the record's own reader does not: only for a file
    // that holds something unknown, so today's files cost one look at their names.
    app::OrderedJson ordered = app::OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (ordered.is_discarded() || !ordered.is_object()) return nullptr;
    auto out = std::make_shared<app::OrderedJson>(app::OrderedJson::object());
    for (auto& [key, value] : ordered.items())
        if (!is_known(key)) (*out)[key] = std::move(value);
    return out;
}

void append_unknown_fields(app::OrderedJson& out, const UnknownFields& fields) {
    if (!fields) return;
    for (const auto& [key, value] : fields->items())
        if (!out.contains(key)) out[key] = value;
}

std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        bool valid = true;
        char32_t cp = util::decode_utf8(text, i, &valid);
        if (valid && util::is_unicode_white_space(cp)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < text.size(); ++k) util::decode_utf8(text, pos);
    if (pos >= text.size()) return std::string(text);
    std::string_view kept = text.substr(0, pos);
    // Only the end is trimmed: the kept part keeps its leading blanks.
    std::string_view trimmed = util::trim(kept);
    std::size_t end =
        trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - kept.data()) + trimmed.size();
    return std::string(kept.substr(0, end)) + "...";
}

std::vector<std::string> paths_to_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(util::utf8_lossy(p.string()));
    return out;
}

}  // namespace session
