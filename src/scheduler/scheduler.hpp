#pragma once
// Scheduled tasks: prompts sent to the model on a cron schedule. All of them live in
// `scheduled_tasks.toml` in the settings folder. This module holds the record, the store (one
// process-wide lock plus an advisory file lock beside the file, so the window, a second window and
// the driver never lose each other's changes; a cache keyed by modification time, inode and size),
// the field rules, the task operations, the due selection and the execution claims.
//
// Every function is safe on any thread. No model call and no sleep happens under the store lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "util/result.hpp"

namespace scheduler {

struct ScheduledTask {
    std::string id;
    std::string title;
    std::string cron;
    std::string prompt;
    std::string mode;
    bool enabled = true;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_triggered_at;
    std::optional<std::string> last_run_status;
    std::optional<std::string> last_error;
    std::optional<std::string> last_session_id;
    std::optional<std::string> running_since;
    // The process that holds the running claim ("<pid>-<start tick>"), kept in the store only: a
    // claim whose process has ended is cleared at once rather than after the stale limit.
    std::optional<std::string> running_by;
    // The keys of a newer version's task that this one does not know, each with its value as TOML
    // text: written back after the known ones.
    std::vector<std::pair<std::string, std::string>> unknown_keys;

    bool operator==(const ScheduledTask&) const = default;
};

struct ScheduledTaskStore {
    std::vector<ScheduledTask> tasks;
};

// The answer form: the 13 keys in record order; absent optional fields are null.
constexpr auto record_fields(app::RecordTag<ScheduledTask>) {
    using R = ScheduledTask;
    return app::table<R>("ScheduledTask", app::field<&R::id>("id"), app::field<&R::title>("title"),
                         app::field<&R::cron>("cron"), app::field<&R::prompt>("prompt"),
                         app::field<&R::mode>("mode"), app::field<&R::enabled>("enabled"),
                         app::field<&R::created_at>("created_at"), app::field<&R::updated_at>("updated_at"),
                         app::field<&R::last_triggered_at>("last_triggered_at"),
                         app::field<&R::last_run_status>("last_run_status"),
                         app::field<&R::last_error>("last_error"),
                         app::field<&R::last_session_id>("last_session_id"),
                         app::field<&R::running_since>("running_since"));
}
app::OrderedJson to_json(const ScheduledTask& task);

// ---- clock ----

// The current time of every operation here. Tests pin it; empty restores the system clock.
std::chrono::system_clock::time_point now();
void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);
// `now()` as RFC 3339 UTC text with +00:00.
std::string now_text();

// ---- the store ----

std::filesystem::path store_path();

// Holds the process-wide store lock and the advisory lock on the lock file beside the store, for a
// whole load-change-save.
class StoreLock {
  public:
    StoreLock(StoreLock&& other) noexcept;
    StoreLock& operator=(StoreLock&&) = delete;
    StoreLock(const StoreLock&) = delete;
    ~StoreLock();

  private:
    friend util::Result<StoreLock> lock_store();
    explicit StoreLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
    int fd_ = -1;
};

util::Result<StoreLock> lock_store();
// The caller holds the store lock for both.
util::Result<ScheduledTaskStore> load_store();
util::Status save_store(const ScheduledTaskStore& store);

// The store's document text and its reader (the reader's message without the file prefix).
std::string serialize_store(const ScheduledTaskStore& store);
util::Result<ScheduledTaskStore> parse_store(std::string_view text);

// All tasks, newest `updated_at` first (ties: larger id first).
util::Result<std::vector<ScheduledTask>> list_scheduled_tasks();
bool compare_task_time_desc(const ScheduledTask& a, const ScheduledTask& b);

// How many times the store file was read and parsed (the cache's misses), and written, in this
// process.
std::uint64_t store_parse_count();
std::uint64_t store_write_count();

// ---- field rules ----

inline constexpr std::size_t kMaxPromptChars = 8000;
inline constexpr std::size_t kMaxTitleChars = 64;
inline constexpr std::size_t kMaxCronChars = 120;

util::Result<std::string> normalize_prompt(std::string_view text);
util::Result<std::string> normalize_title(const std::optional<std::string>& title, std::string_view prompt);
std::string derive_title_from_prompt(std::string_view prompt);
// The trimmed expression as the user wrote it, once it parses.
util::Result<std::string> normalize_cron(std::string_view text);
// The 6-field form: "0 " before 5 fields, fields joined by single blanks.
util::Result<std::string> normalize_cron_expression(std::string_view text);
util::Result<std::string> normalize_mode(std::string_view text);

// ---- task operations ----

struct CreateScheduledTaskInput {
    std::string cron;
    std::string prompt;
    std::string mode = "chat";
    std::optional<std::string> title;
    bool enabled = true;
};

struct ScheduledTaskChanges {
    std::optional<std::string> title;
    std::optional<std::string> cron;
    std::optional<std::string> prompt;
    std::optional<std::string> mode;
    std::optional<bool> enabled;
};

util::Result<ScheduledTask> create_scheduled_task(const CreateScheduledTaskInput& input);
util::Result<ScheduledTask> update_scheduled_task(std::string_view id, const ScheduledTaskChanges& changes);
util::Status delete_scheduled_task(std::string_view id);
// A task from a line such as "/cron 0 9 * * 1 | 写周报".
util::Result<ScheduledTask> create_scheduled_task_from_text(std::string_view text);

// ---- due selection and claims ----

struct TaskExecutionResult {
    std::string triggered_at;
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> session_id;
};

inline constexpr std::int64_t kStaleClaimSeconds = 21600;
inline constexpr std::string_view kTaskRunningError = "该定时任务正在执行中，请稍后再试";

// Claims every enabled task whose next fire time after its last trigger has come by `now`; clears
// claims older than 6 hours; records schedule errors on their tasks. The claimed copies by id.
util::Result<std::vector<ScheduledTask>> list_due_tasks(std::chrono::system_clock::time_point now);
util::Result<ScheduledTask> claim_task_execution(std::string_view task_id,
                                                 const std::optional<std::string>& triggered_at);
util::Status mark_task_execution_result(std::string_view task_id, const TaskExecutionResult& result);

ScheduledTask mark_task_claimed(ScheduledTask& task, const std::string& triggered_at,
                                const std::string& now_text);
bool is_running_claim_stale(std::string_view running_since, std::chrono::system_clock::time_point now);
bool clear_stale_running_claim(ScheduledTask& task, const std::string& now_text);

// When the due selection at `at` and after would fire the task next (Unix seconds): counted from its
// last trigger as that selection counts, a time already passed as `at` itself (the next pass fires
// it). Nothing for a disabled task or an expression that does not parse or never matches.
std::optional<std::int64_t> next_run_of(const ScheduledTask& task, std::chrono::system_clock::time_point at);

// The next fire time of the task's expression strictly after `after` (Unix seconds), through the
// process-wide cache of parsed expressions; an error when the expression does not parse.
util::Result<std::optional<std::int64_t>> next_fire_time(std::string_view cron, std::int64_t after);

}  // namespace scheduler
