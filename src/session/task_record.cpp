// task.json: the strict reader, the writer, the modification-time cache and the lifecycle.
#include <sys/stat.h>
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "session/damaged_files.hpp"
#include "session/record_batch.hpp"
#include "session/session.hpp"
#include "session/task.hpp"
#include "session/stored_record.hpp"
#include "session/unknown_fields.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;
using config::settings::FileTime;

namespace session {

namespace {

// Keeps each session's task record: reads it strictly, caches it against the file's modification
// time, saves it, and moves it through start, pause, completion and failure. Each lifecycle step
// first updates the session's state, then loads the task record or builds a fallback from the
// session, adjusts it and saves it. A save goes into the thread's open batch if that takes it,
// otherwise to disk and then into the cache. A file that holds text but no valid record is noted
// on loading, and the next save to disk deals with it before replacing it.
constexpr std::size_t kRecordCacheLimit = 1024;

// An entry may also stand for a failed reading: info is empty when the file was missing or held no
// valid record, and modified is empty when there was no file time to keep.
struct TaskRuntimeCacheEntry {
    std::optional<TaskRuntimeInfo> info;
    std::optional<FileTime> modified;
};

struct TaskCache {
    // Guards map.
    std::mutex mutex;
    std::unordered_map<std::string, TaskRuntimeCacheEntry> map;
};

TaskCache& task_cache() {
    static TaskCache c;
    return c;
}

fs::path task_path(std::string_view id) {
    return session_dir(id) / "task.json";
}

// The counterpart of task_status_name: a new status needs a line in both, or a record saved with
// it would not read back. An unknown name gives nothing, which makes read_status refuse the whole
// record.
std::optional<TaskStatus> parse_status(const std::string& s) {
    if (s == "running") return TaskStatus::Running;
    if (s == "paused") return TaskStatus::Paused;
    if (s == "completed") return TaskStatus::Completed;
    if (s == "failed") return TaskStatus::Failed;
    if (s == "queued") return TaskStatus::Queued;
    return std::nullopt;
}

std::string fallback_title(std::string_view id) {
    return "任务 " + truncate_chars(id, 12);
}

// Takes int so that the bounds are compared before narrowing; callers must keep lo and hi within 0
// to 255. With bounds 8 and 99, a progress of 3 becomes 8 and 100 becomes 99.
std::uint8_t clamp_progress(int p, int lo, int hi) {
    return static_cast<std::uint8_t>(std::clamp(p, lo, hi));
}

// A task.json that holds something but does not read as a record (damaged, or of a kind this
// version does not know).
bool is_damaged_task(std::string_view text) {
    return !util::trim(text).empty() && !parse_task_runtime(text);
}

constexpr DamagedFileKind kDamagedTask{
    "vexalo_work_lib::session::tasks",
    "任务状态文件无法解析，按默认任务读取；下次保存时原文件将保留为 task.json.bak",
    "备份无法解析的任务状态失败 ", is_damaged_task};

// The task.json files this process read as not a record and has not saved over yet.
DamagedFiles& damaged_tasks() {
    // Built on first use and shared by the whole process, so that a save finds what an earlier
    // load noted.
    static DamagedFiles d(kDamagedTask);
    return d;
}

}  // namespace

const char* task_status_name(TaskStatus s) {
    switch (s) {
        case TaskStatus::Running:
            return "running";
        case TaskStatus::Paused:
            return "paused";
        case TaskStatus::Completed:
            return "completed";
        case TaskStatus::Failed:
            return "failed";
        case TaskStatus::Queued:
            return "queued";
    }
    return "running";
}

namespace {

// ---- the task.json record: every field must read, or the record is not used

bool read_status(const app::Json& v, TaskStatus& out) {
    if (!v.is_string()) return false;
    auto st = parse_status(v.get<std::string>());
    if (!st) return false;
    out = *st;
    return true;
}
bool read_progress(const app::Json& v, std::uint8_t& out) {
    auto n = stored::unsigned_of(v);
    // The integer test turns away fractions such as 5.0, and the range test guards the narrowing:
    // 255 passes, 256 and -1 do not.
    if (!v.is_number_integer() || !n || *n > 255) return false;
    out = static_cast<std::uint8_t>(*n);
    return true;
}
app::OrderedJson status_json(const TaskStatus& s) {
    return task_status_name(s);
}

// All three keys must be present with the right type; one step without in_progress makes the whole
// task record unreadable.
constexpr auto kStepFields = stored::table<TaskStep>(
    stored::field("label", &TaskStep::label, stored::read_text).required().strict(),
    stored::field("done", &TaskStep::done, stored::read_bool).required().strict(),
    stored::field("in_progress", &TaskStep::in_progress, stored::read_bool).required().strict());

// The task list answers its steps with TaskStep's own table: the two must name the same keys in order.
constexpr bool step_tables_agree() {
    constexpr auto answer = app::table_of<TaskStep>();
    constexpr auto stored_keys = kStepFields.keys();
    // The sizes are compared first so that the index below cannot run past stored_keys.
    if (std::tuple_size_v<decltype(answer.fields)> != stored_keys.size()) return false;
    return std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            // The fold runs from left to right and stops at the first difference, so i stays in
            // step with the field being compared.
            return ((f.key == stored_keys[i++]) && ...);
        },
        answer.fields);
}
static_assert(step_tables_agree(), "TaskStep's stored table and its answer table name different keys");

// An empty list is accepted. One unusable step gives false, and because the steps field is strict
// the whole record is then refused rather than read with a shorter plan.
bool read_steps(const app::Json& v, std::vector<TaskStep>& out) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
        TaskStep step;
        if (!item.is_object() || !stored::read(kStepFields, item, step)) return false;
        out.push_back(std::move(step));
    }
    return true;
}
app::OrderedJson steps_json(const std::vector<TaskStep>& steps) {
    app::OrderedJson out = app::OrderedJson::array();
    for (const auto& s : steps) out.push_back(stored::write(kStepFields, s));
    return out;
}

using TR = TaskRuntimeInfo;
// The first four keys must be present. The other five may be absent and keep their defaults, but a
// wrong type still spoils the record: without mode the text stays empty, while a mode of 5 is
// refused. The row order is also the key order in the file.
constexpr auto kTaskFields = stored::table<TR>(
    stored::field("status", &TR::status, read_status, status_json).required().strict(),
    stored::field("progress", &TR::progress, read_progress).required().strict(),
    stored::field("title", &TR::title, stored::read_text).required().strict(),
    stored::field("description", &TR::description, stored::read_text).required().strict(),
    stored::field("created_at", &TR::created_at, stored::read_text_or_null).strict(),
    stored::field("updated_at", &TR::updated_at, stored::read_text_or_null).strict(),
    stored::field("project_path", &TR::project_path, stored::read_text_or_null).strict(),
    stored::field("mode", &TR::mode, stored::read_text).strict(),
    stored::field("steps", &TR::steps, read_steps, steps_json).strict());

}  // namespace

// The parser alone would accept a repeated key and drop one of its values, so a callback watches
// for repeats while parsing. It keeps a stack with one key set per open object; label may thus
// occur in every step, but twice in the same step refuses the text.
std::optional<TaskRuntimeInfo> parse_task_runtime(std::string_view text) {
    bool duplicate = false;
    std::vector<std::set<std::string>> keys;
    auto cb = [&](int, app::Json::parse_event_t ev, app::Json& parsed) {
        using E = app::Json::parse_event_t;
        if (ev == E::object_start)
            keys.emplace_back();
        else if (ev == E::object_end && !keys.empty())
            keys.pop_back();
        else if (ev == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        // True keeps the parsed value; the callback only observes and filters nothing out.
        return true;
    };
    app::Json doc = app::Json::parse(text.begin(), text.end(), cb, false);
    if (duplicate || doc.is_discarded() || !doc.is_object()) return std::nullopt;
    TaskRuntimeInfo t;
    if (!stored::read(kTaskFields, doc, t)) return std::nullopt;
    // Keys outside the table travel with the record and task_runtime_json appends them again, so
    // loading and saving does not lose them.
    t.unknown_fields = unknown_fields_of(text, doc, kTaskFields.keys());
    return t;
}

util::Result<std::string> task_runtime_json(const TaskRuntimeInfo& t) {
    app::OrderedJson o = stored::write(kTaskFields, t);
    append_unknown_fields(o, t.unknown_fields);
    // The dump throws on text that is not valid UTF-8; callers get that as an error result
    // instead.
    try {
        return o.dump(2);
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
}

void write_task_runtime_cache(std::string_view id, const std::optional<FileTime>& modified,
                              const std::optional<TaskRuntimeInfo>& info) {
    TaskCache& c = task_cache();
    std::lock_guard lock(c.mutex);
    std::string key(id);
    // Only a new id can empty the full cache; replacing an entry that is already there leaves the
    // rest in place.
    if (c.map.find(key) == c.map.end() && c.map.size() >= kRecordCacheLimit) c.map.clear();
    c.map[key] = TaskRuntimeCacheEntry{info, modified};
}

void invalidate_task_runtime_cache(std::string_view id) {
    TaskCache& c = task_cache();
    std::lock_guard lock(c.mutex);
    c.map.erase(std::string(id));
}

std::size_t task_runtime_cache_size() {
    TaskCache& c = task_cache();
    std::lock_guard lock(c.mutex);
    return c.map.size();
}

namespace {
void clear_task_runtime_cache() {
    TaskCache& c = task_cache();
    std::lock_guard lock(c.mutex);
    c.map.clear();
}
}  // namespace

void clear_derived_task_info_cache();  // task_list.cpp

// The two caches are cleared one after the other, each under its own lock, so another thread may
// see the first empty and the second still filled.
void clear_task_caches() {
    clear_task_runtime_cache();
    clear_derived_task_info_cache();
}

// Looks in the open batch, then in the cache, then in the file. The file's status is fetched on
// every call that the batch does not answer, which is how a change made by another process is
// noticed.
std::optional<TaskRuntimeInfo> load_task_runtime(std::string_view id) {
    if (!is_valid_session_id(id)) return std::nullopt;
    // What a save in this thread's open batch holds, as the cache below gives what a save wrote.
    if (const TaskRuntimeInfo* held = RecordBatchAccess::held_task(id)) return *held;
    fs::path path = task_path(id);
    struct stat st;
    std::optional<FileTime> modified;
    bool exists = true;
    if (::stat(path.c_str(), &st) != 0) {
        // Only a missing file or folder counts as no record. Any other failure gives nothing and
        // leaves the cache alone, so a passing error is not remembered as absence.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        exists = false;
    } else {
        modified = config::settings::file_time_of(st);
    }
    {
        TaskCache& c = task_cache();
        std::lock_guard lock(c.mutex);
        auto it = c.map.find(std::string(id));
        // Two empty times compare equal, so a missing file is served from the cache as well. The
        // lock ends with this block and is not held while the file is read.
        if (it != c.map.end() && it->second.modified == modified) return it->second.info;
    }
    if (!exists) {
        write_task_runtime_cache(id, std::nullopt, std::nullopt);
        return std::nullopt;
    }
    auto text = util::read_file(path);
    // A failed read is not cached; the next load tries again.
    if (!text) return std::nullopt;
    auto info = parse_task_runtime(*text);
    // A blank file is cached as having no record, but it is not noted as damaged because it holds
    // nothing to keep.
    if (!info && !util::trim(*text).empty()) damaged_tasks().found(path);
    // The time was taken before the read. If the file is replaced in between, the cached time
    // differs from the new file's and the next load reads again.
    write_task_runtime_cache(id, modified, info);
    return info;
}

// Prepares a save: makes the session folder and has an earlier damaged text kept. Both must happen
// before the new file replaces the old one, and a failure of either ends the save with the old
// file still in place.
util::Result<fs::path> task_runtime_file(std::string_view id) {
    fs::path path = task_path(id);
    std::error_code ec;
    util::create_private_directories(path.parent_path(), ec);
    if (ec)
        return util::err("创建任务目录失败 " + util::utf8_lossy(path.parent_path().string()) + ": " +
                         ec.message());
    VX_TRY(damaged_tasks().keep_before_save(path));
    return path;
}

// Finishes a save from the outcome of a write the caller has already made. A failed write returns
// here with the path in its message, before the cache is touched, so the cache does not show a
// record that failed to reach its place.
util::Status task_runtime_written(std::string_view id, const TaskRuntimeInfo& info, const fs::path& path,
                                  util::Status written) {
    VX_TRY_PREFIXED("写入任务状态失败 " + util::utf8_lossy(path.string()) + ": ", std::move(written));
    std::optional<FileTime> modified;
    // If the time cannot be read, the entry is stored without one; it then does not match the
    // existing file and the next load reads it from disk.
    if (auto t = config::settings::file_modified_at(path); t.ok()) modified = *t;
    write_task_runtime_cache(id, modified, info);
    return {};
}

util::Status write_task_runtime_text(std::string_view id, const TaskRuntimeInfo& info,
                                     const std::string& text) {
    fs::path path = VX_TRY(task_runtime_file(id));
    // Replaced by rename rather than rewritten in place, so a crash mid-write cannot leave half a file.
    return task_runtime_written(id, info, path, config::settings::atomic_write(path, text));
}

util::Status save_task_runtime(std::string_view id, const TaskRuntimeInfo& info) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    // The text is made before anything is held or written, so a record that cannot be serialized
    // leaves batch, file and cache as they were.
    const std::string text =
        VX_TRY_PREFIXED("序列化任务状态失败 " + std::string(id) + ": ", task_runtime_json(info));
    // Once the batch has taken the record, nothing is written here; this thread's loads see it
    // through held_task in the meantime.
    if (RecordBatchAccess::hold_task(id, info, text)) return {};
    return write_task_runtime_text(id, info, text);
}

namespace {

// A blank title becomes the session's title, else "任务 " and the first 12 characters of the id.
void repair_title(TaskRuntimeInfo& t, const SessionInfo& s) {
    if (!util::trim(t.title).empty()) return;
    t.title = s.title ? *s.title : fallback_title(s.id);
}

// The record used when none can be loaded. Its steps stay empty, and the lifecycle functions let
// normalize_steps_for_status supply the placeholder that fits the status.
TaskRuntimeInfo fallback_record(const SessionInfo& s, TaskStatus status, std::string description,
                                std::string mode, std::uint8_t progress, const std::string& now) {
    TaskRuntimeInfo t;
    t.title = s.title ? *s.title : fallback_title(s.id);
    t.description = std::move(description);
    t.mode = std::move(mode);
    t.status = status;
    t.progress = progress;
    t.created_at = s.created_at;
    t.updated_at = now;
    t.project_path = s.project_path;
    return t;
}

std::vector<TaskStep> without_placeholders(std::vector<TaskStep> steps) {
    steps.erase(std::remove_if(steps.begin(), steps.end(),
                               [](const TaskStep& s) { return is_placeholder_step_label(s.label); }),
                steps.end());
    return steps;
}

}  // namespace

// A start on an existing record keeps its steps, creation time and unknown fields, while title,
// description and mode come from the new message. A blank message gives the fixed description and
// a title made from the id.
util::Status start_task(std::string_view id, const std::string& mode, const std::string& user_message,
                        const std::optional<std::string>& project_path) {
    std::string text = normalize_text(util::trim(user_message));
    std::string title, description;
    if (!text.empty()) {
        description = truncate_chars(text, 120);
        title = truncate_chars(text, 32);
    } else {
        description = "暂无任务描述";
        title = fallback_title(id);
    }
    // The session is updated first; if that fails, the function returns and the task record stays
    // untouched.
    auto session = VX_TRY(update_session_state(id, SessionState::Active, project_path, title));
    std::string now = util::time_format::rfc3339_utc_now();
    // The argument of value_or is built even when a record was loaded, so fallback_record must
    // stay free of side effects.
    TaskRuntimeInfo t = load_task_runtime(id).value_or(
        fallback_record(session, TaskStatus::Running, description, mode, 8, now));
    t.status = TaskStatus::Running;
    t.title = title;
    t.description = description;
    t.mode = mode;
    t.updated_at = now;
    if (!t.created_at) t.created_at = session.created_at;
    // The session's folder wins over the one in the task record, which is kept only when the
    // session has none.
    if (session.project_path) t.project_path = session.project_path;
    t.steps = normalize_steps_for_status(TaskStatus::Running, std::move(t.steps));
    // A running task shows at least 8 and never 100: a finished task started again drops from 100
    // to 99.
    t.progress = clamp_progress(t.progress, 8, 99);
    return save_task_runtime(id, t);
}

// Keeps the plan and adds the reason as a last step that is not done. Unlike completion and
// failure, it also replaces the description with a fixed text.
util::Status pause_task(std::string_view id, const std::string& reason) {
    auto session = VX_TRY(update_session_state(id, SessionState::Paused, std::nullopt, std::nullopt));
    std::string now = util::time_format::rfc3339_utc_now();
    TaskRuntimeInfo t = load_task_runtime(id).value_or(
        fallback_record(session, TaskStatus::Paused, "任务已暂停", "agent", 20, now));
    t.status = TaskStatus::Paused;
    t.updated_at = now;
    if (!t.created_at) t.created_at = session.created_at;
    repair_title(t, session);
    t.steps = without_placeholders(std::move(t.steps));
    std::string why = normalize_text(util::trim(reason));
    // The limit of 72 characters includes the 6 of the prefix. A blank reason adds no step.
    if (!why.empty()) t.steps.push_back({truncate_chars("任务已停止：" + why, 72), false, false});
    t.steps = normalize_steps_for_status(TaskStatus::Paused, std::move(t.steps));
    // The stored progress is kept within 5 to 99; 20 is used only when there was no record to
    // load.
    t.progress = clamp_progress(t.progress, 5, 99);
    t.description = "任务已暂停";
    if (session.project_path) t.project_path = session.project_path;
    return save_task_runtime(id, t);
}

util::Status complete_task(std::string_view id, const std::string& final_reply) {
    auto session = VX_TRY(update_session_state(id, SessionState::Completed, std::nullopt, std::nullopt));
    std::string now = util::time_format::rfc3339_utc_now();
    TaskRuntimeInfo t = load_task_runtime(id).value_or(
        fallback_record(session, TaskStatus::Completed, "任务已完成", "agent", 100, now));
    t.status = TaskStatus::Completed;
    t.updated_at = now;
    if (!t.created_at) t.created_at = session.created_at;
    repair_title(t, session);
    auto found = extract_task_steps(final_reply);
    // Steps found in the final reply replace the stored plan entirely; otherwise the stored steps
    // stay, without their placeholders.
    t.steps = found.empty() ? without_placeholders(std::move(t.steps)) : std::move(found);
    t.steps = normalize_steps_for_status(TaskStatus::Completed, std::move(t.steps));
    // Completion sets 100 whatever was stored; the other three lifecycle functions stop at 99.
    t.progress = 100;
    if (session.project_path) t.project_path = session.project_path;
    return save_task_runtime(id, t);
}

// Marks the session as crashed and the task as failed. The description of an existing record
// stays, so the list still shows what was asked, and the error appears as a step.
util::Status fail_task(std::string_view id, const std::string& error) {
    auto session = VX_TRY(update_session_state(id, SessionState::Crashed, std::nullopt, std::nullopt));
    std::string now = util::time_format::rfc3339_utc_now();
    TaskRuntimeInfo t = load_task_runtime(id).value_or(
        fallback_record(session, TaskStatus::Failed, "任务执行失败", "agent", 15, now));
    t.status = TaskStatus::Failed;
    t.updated_at = now;
    if (!t.created_at) t.created_at = session.created_at;
    repair_title(t, session);
    std::string why = normalize_text(util::trim(error));
    // Added before the steps are normalized, so that the new step is fitted to the failed status
    // together with the others.
    if (!why.empty()) t.steps.push_back({truncate_chars("执行失败：" + why, 72), false, false});
    t.steps = normalize_steps_for_status(TaskStatus::Failed, std::move(t.steps));
    // A task that failed early shows at least 15: a stored 8 becomes 15, while 60 stays 60.
    t.progress = clamp_progress(t.progress, 15, 99);
    if (session.project_path) t.project_path = session.project_path;
    return save_task_runtime(id, t);
}

}  // namespace session
