// The task list across all sessions: rows from task.json, or derived from the message log and cached
// against a signature of the session record.
#include <algorithm>
#include <cstdio>
#include <queue>
#include <unordered_map>

#include "session/log_scan.hpp"
#include "session/message_line.hpp"
#include "session/session.hpp"
#include "session/task.hpp"
#include "util/guarded.hpp"
#include "util/open_below.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace session {

namespace {

// Builds the task list in one pass over the session list. A session whose task record loads gets
// its row from that record, a completed session without one is left out, and the rest get a row
// derived from their message log. Derived rows are cached by session id beside a text signature of
// the session record, and the log is read again when the signature differs or the entry was
// dropped. The rows then pass through a heap bounded by the requested limit and come out sorted by
// status, time and id.
constexpr std::size_t kCacheLimit = 1024;

struct DerivedTaskInfoCacheEntry {
    std::string signature;
    TaskInfo task;
};

using DerivedCache = util::Guarded<std::unordered_map<std::string, DerivedTaskInfoCacheEntry>>;

DerivedCache& derived_cache() {
    static DerivedCache c;
    return c;
}

// Joins the session fields that derive_row copies or decides on, plus the step count; the id is
// left out because it is the cache key. A session field newly used by derive_row must be added
// here too, or cached rows would keep its old value.
std::string signature(const SessionInfo& s) {
    std::string out = state_name(s.state);
    out += '|';
    out += s.created_at.value_or("");
    out += '|';
    out += s.updated_at.value_or("");
    out += '|';
    out += std::to_string(s.message_count);
    out += '|';
    out += std::to_string(s.steps);
    out += '|';
    out += s.title.value_or("");
    out += '|';
    out += s.project_path.value_or("");
    return out;
}

std::string id_title(const std::string& id) {
    return "任务 " + truncate_chars(id, 12);
}

TaskInfo row_from_record(const SessionInfo& s, const TaskRuntimeInfo& t) {
    TaskInfo row;
    row.id = s.id;
    row.status = t.status;
    row.steps = normalize_steps_for_status(t.status, t.steps);
    // Progress is worked out from the normalized steps, so row.steps has to be set first.
    row.progress = normalize_progress(t.status, t.progress, row.steps);
    std::string_view title = util::trim(t.title);
    if (!title.empty()) {
        row.title = std::string(title);
    } else if (s.title && !util::trim(*s.title).empty()) {
        row.title = std::string(util::trim(*s.title));
    } else {
        row.title = id_title(s.id);
    }
    std::string_view desc = util::trim(t.description);
    if (!desc.empty()) {
        row.description = std::string(desc);
    } else if (s.project_path) {
        row.description = "工作目录: " + *s.project_path;
    } else {
        row.description = "暂无任务描述";
    }
    // The times and the folder fall back to the session's values one by one, so a record lacking
    // only updated_at still keeps its own created_at.
    row.created_at = t.created_at ? t.created_at : s.created_at;
    row.updated_at = t.updated_at ? t.updated_at : s.updated_at;
    row.project_path = t.project_path ? t.project_path : s.project_path;
    row.message_count = s.message_count;
    return row;
}

// Scans the whole log once for two things: the first user text that is not blank, as the
// description, and the last plan found, as the steps. When the log cannot be opened, both stay
// empty and the session's own fields or fixed texts fill the row.
TaskInfo derive_row(const SessionInfo& s) {
    TaskInfo row;
    row.id = s.id;
    // A completed session does not get here, since list_tasks skips it when it has no task record.
    row.status = s.state == SessionState::Paused    ? TaskStatus::Paused
                 : s.state == SessionState::Crashed ? TaskStatus::Failed
                                                    : TaskStatus::Running;
    std::optional<std::string> description;
    std::vector<TaskStep> plan;
    // The id becomes part of a path below, so it is checked before the log is opened.
    if (is_valid_session_id(s.id)) {
        if (LogFile f{util::fopen_data_file(session_dir(s.id) / "messages.jsonl")}) {
            // Loose on purpose: any line with a text role and content counts, as the list always read it.
            (void)for_each_line(f.get(), [&](std::string_view raw) {
                std::string_view line = util::trim(raw);
                if (line.empty()) return true;
                // With exceptions off, a broken line gives a discarded value and is passed over
                // like a blank one.
                app::Json doc = app::Json::parse(line.begin(), line.end(), nullptr, false);
                if (doc.is_discarded() || !doc.is_object()) return true;
                auto role = doc.find("role");
                if (role == doc.end() || !role->is_string()) return true;
                auto content = doc.find("content");
                if (content == doc.end() || !content->is_string()) return true;
                const std::string& r = role->get_ref<const std::string&>();
                const std::string& c = content->get_ref<const std::string&>();
                // A blank user message leaves the description unset, so the next user message gets
                // its chance.
                if (r == "user" && !description) {
                    std::string text = normalize_text(util::trim(c));
                    if (!text.empty()) description = truncate_chars(text, 120);
                } else if (r == "assistant" || r == "tool_results") {
                    auto steps = extract_task_steps(c);
                    // A later plan replaces an earlier one, and a text without steps leaves it
                    // alone: with plans in messages 2 and 5 and none in message 7, the plan of
                    // message 5 is kept.
                    if (!steps.empty()) plan = std::move(steps);
                }
                return true;
            });
        }
    }
    if (description) {
        row.description = *description;
    } else if (s.project_path && !util::trim(*s.project_path).empty()) {
        row.description = "工作目录: " + std::string(util::trim(*s.project_path));
    } else {
        row.description = "暂无任务描述";
    }
    if (s.title && !util::trim(*s.title).empty()) {
        row.title = truncate_chars(util::trim(*s.title), 40);
    } else if (row.description != "暂无任务描述") {
        // Needs row.description to be final, and the compared text must stay the same as the
        // placeholder assigned above.
        row.title = truncate_chars(row.description, 32);
    } else {
        row.title = id_title(s.id);
    }
    row.steps = normalize_steps_for_status(row.status, std::move(plan));
    row.progress = normalize_progress(row.status, 0, row.steps);
    row.created_at = s.created_at;
    row.updated_at = s.updated_at;
    row.project_path = s.project_path;
    row.message_count = s.message_count;
    return row;
}

// The lock is not held while the log is read, so a long log does not block other users of the
// cache. Two threads may therefore derive the same row, and the later one stores its result over
// the other's.
TaskInfo cached_derived_row(const SessionInfo& s) {
    std::string sig = signature(s);
    {
        auto map = derived_cache().lock();
        auto it = map->find(s.id);
        if (it != map->end() && it->second.signature == sig) return it->second.task;
    }
    TaskInfo row = derive_row(s);
    auto map = derived_cache().lock();
    // A full cache is emptied as a whole, and only for a new id: the 1025th session leaves one
    // entry, while refreshing a known id at 1024 entries keeps the others.
    if (map->find(s.id) == map->end() && map->size() >= kCacheLimit) map->clear();
    (*map)[s.id] = DerivedTaskInfoCacheEntry{std::move(sig), row};
    return row;
}

// The higher number is listed first, from running at 0 down to completed at -4.
int priority(TaskStatus s) {
    switch (s) {
        case TaskStatus::Running:
            return 0;
        case TaskStatus::Queued:
            return -1;
        case TaskStatus::Paused:
            return -2;
        case TaskStatus::Failed:
            return -3;
        case TaskStatus::Completed:
            return -4;
    }
    return -4;
}

struct PrioritizedTask {
    TaskInfo task;
    std::int64_t timestamp;
    int priority;
    std::string id;
    // Less means further down the list. Status decides before time, so a running task from last
    // week stands above one completed today; equal times are settled by the id.
    bool operator<(const PrioritizedTask& o) const {
        if (priority != o.priority) return priority < o.priority;
        if (timestamp != o.timestamp) return timestamp < o.timestamp;
        return id < o.id;
    }
    bool operator>(const PrioritizedTask& o) const { return o < *this; }
};

// An updated_at that is missing, unreadable or not after 1970 gives way to created_at; with
// neither usable the row counts as time 0 and sorts last within its status.
std::int64_t row_timestamp(const TaskInfo& t) {
    if (t.updated_at) {
        auto s = util::time_format::parse_rfc3339_seconds(*t.updated_at);
        if (s && *s > 0) return *s;
    }
    if (t.created_at) {
        if (auto s = util::time_format::parse_rfc3339_seconds(*t.created_at)) return *s;
    }
    return 0;
}

}  // namespace

void invalidate_derived_task_info_cache(std::string_view id) {
    derived_cache().with([&](auto& map) { map.erase(std::string(id)); });
}

void clear_derived_task_info_cache() {
    derived_cache().with([](auto& map) { map.clear(); });
}

std::vector<TaskInfo> list_tasks(std::uint32_t limit) {
    // A limit of 0 gives one row and a limit of 9999 gives 500, so the heap has a front element
    // once it is full.
    std::size_t cap = std::clamp<std::uint32_t>(limit, 1, 500);
    SessionList sessions = ensure_session_list_cache();
    // A min-heap of the best `cap` rows: each session costs one comparison with the smallest kept.
    std::vector<PrioritizedTask> heap;
    heap.reserve(cap + 1);
    // The standard heap functions keep the largest element in front; the reversed comparison puts
    // the lowest ranked row there instead.
    auto greater = [](const PrioritizedTask& a, const PrioritizedTask& b) { return a > b; };
    for (const SessionInfo& s : *sessions) {
        if (s.id.size() >= 4 && s.id.compare(0, 4, "pet_") == 0) continue;
        TaskInfo row;
        // The record is asked for first, so a completed session that has one is still listed.
        if (auto record = load_task_runtime(s.id)) {
            row = row_from_record(s, *record);
        } else if (s.state == SessionState::Completed) {
            continue;
        } else {
            row = cached_derived_row(s);
        }
        // The row is moved into the item, so its time and priority are read from item.task
        // afterwards.
        PrioritizedTask item{std::move(row), 0, 0, s.id};
        item.timestamp = row_timestamp(item.task);
        item.priority = priority(item.task.status);
        if (heap.size() < cap) {
            heap.push_back(std::move(item));
            std::push_heap(heap.begin(), heap.end(), greater);
        } else if (heap.front() < item) {
            // Moves the lowest row to the back, where the new item overwrites it. With a cap of 2
            // holding a running and a paused task, a queued one pushes out the paused one.
            std::pop_heap(heap.begin(), heap.end(), greater);
            heap.back() = std::move(item);
            std::push_heap(heap.begin(), heap.end(), greater);
        }
    }
    // A heap is only partly ordered; this sort puts the highest ranked row first.
    std::sort(heap.begin(), heap.end(), greater);
    std::vector<TaskInfo> out;
    out.reserve(heap.size());
    for (auto& p : heap) out.push_back(std::move(p.task));
    return out;
}

}  // namespace session
