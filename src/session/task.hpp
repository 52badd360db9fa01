#pragma once
// The task of a session: `task.json` with its cache, the lifecycle around an agent turn, the steps
// read from replies, and the task list across all sessions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "config/settings.hpp"
#include "util/result.hpp"

namespace session {

enum class TaskStatus { Running, Paused, Completed, Failed, Queued };
const char* task_status_name(TaskStatus status);

struct TaskStep {
    std::string label;
    bool done = false;
    bool in_progress = false;
    bool operator==(const TaskStep&) const = default;
};

struct TaskRuntimeInfo {
    TaskStatus status = TaskStatus::Running;
    std::uint8_t progress = 0;
    std::string title;
    std::string description;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> project_path;
    std::string mode;
    std::vector<TaskStep> steps;
    // What a newer version wrote into task.json beside the fields above, in its order: written back
    // after them.
    std::shared_ptr<const app::OrderedJson> unknown_fields;
};

// One row of the task list.
struct TaskInfo {
    std::string id;
    std::string title;
    std::string description;
    TaskStatus status = TaskStatus::Running;
    std::uint8_t progress = 0;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> project_path;
    std::uint32_t message_count = 0;
    std::vector<TaskStep> steps;
};

// ---- task.json ----
// The strict reader: nothing when the text is not a readable record.
std::optional<TaskRuntimeInfo> parse_task_runtime(std::string_view text);
util::Result<std::string> task_runtime_json(const TaskRuntimeInfo& info);
// Served from the cache while the file's modification time is unchanged. Nothing for an invalid id.
std::optional<TaskRuntimeInfo> load_task_runtime(std::string_view session_id);
util::Status save_task_runtime(std::string_view session_id, const TaskRuntimeInfo& info);

void write_task_runtime_cache(std::string_view session_id,
                              const std::optional<config::settings::FileTime>& modified,
                              const std::optional<TaskRuntimeInfo>& info);
void invalidate_task_runtime_cache(std::string_view session_id);
void invalidate_derived_task_info_cache(std::string_view session_id);
// Empties both task caches (part of `clear_all_caches`).
void clear_task_caches();
std::size_t task_runtime_cache_size();

// ---- lifecycle ----
util::Status start_task(std::string_view session_id, const std::string& mode, const std::string& user_message,
                        const std::optional<std::string>& project_path);
util::Status pause_task(std::string_view session_id, const std::string& reason);
util::Status complete_task(std::string_view session_id, const std::string& final_reply);
util::Status fail_task(std::string_view session_id, const std::string& error);

// `start_task` run on the pool for blocking work, its two records saved in one batch (one wait on
// the disk for both, see RecordBatch), so that an agent turn goes on with its first model round
// while they are written. The running task shows, to this process and to others, once both records
// are in place, each flushed whole before its rename; their names reach the disk with the next
// flush of the session folder, which the ending's commit does. `wait` gives what `start_task` gave
// once the records are in place; the turn waits before it writes the session's records again, so
// nothing it writes later is overtaken by the start. Destroying an unwaited start waits for it too.
class StartedTask {
  public:
    StartedTask() = default;  // nothing started: `wait` gives success at once
    static StartedTask begin(std::string session_id, std::string mode, std::string user_message,
                             std::optional<std::string> project_path);
    StartedTask(StartedTask&& other) noexcept = default;
    StartedTask& operator=(StartedTask&& other) noexcept;
    ~StartedTask();
    // Once: a second call, like a call on a default start, gives success.
    util::Status wait();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// ---- steps ----
std::vector<TaskStep> extract_task_steps(std::string_view text);
std::string clean_step_label(std::string_view text);
std::uint8_t normalize_progress(TaskStatus status, std::uint8_t progress, const std::vector<TaskStep>& steps);
bool is_placeholder_step_label(std::string_view label);
// Trims the labels, drops blank and placeholder steps, supplies the placeholder of the status when
// nothing is left, and fits the flags to the status. Never empty.
std::vector<TaskStep> normalize_steps_for_status(TaskStatus status, std::vector<TaskStep> steps);

// ---- the task list ----
std::vector<TaskInfo> list_tasks(std::uint32_t limit);

// The rows as the list answers them: a step as task.json stores it (the stored table's keys are
// checked against this one), the status by its stored name, absent times and folder as null.
inline std::string task_info_status_text(const TaskInfo& t) {
    return task_status_name(t.status);
}
constexpr auto record_fields(app::RecordTag<TaskStep>) {
    using R = TaskStep;
    return app::table<R>("TaskStep", app::field<&R::label>("label"), app::field<&R::done>("done"),
                         app::field<&R::in_progress>("in_progress"));
}
constexpr auto record_fields(app::RecordTag<TaskInfo>) {
    using R = TaskInfo;
    return app::table<R>("TaskInfo", app::field<&R::id>("id"), app::field<&R::title>("title"),
                         app::field<&R::description>("description"),
                         app::computed<R>("status", &task_info_status_text), app::field<&R::progress>("progress"),
                         app::field<&R::created_at>("created_at"), app::field<&R::updated_at>("updated_at"),
                         app::field<&R::project_path>("project_path"),
                         app::field<&R::message_count>("message_count"), app::field<&R::steps>("steps"));
}

}  // namespace session
