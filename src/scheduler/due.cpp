// Due selection and execution claims. A claimed task is "running" with `running_since` set, so a
// second pass, a run-now or another process sharing the store can tell it is in progress; a claim
// 6 hours old is taken as interrupted. Parsed expressions are cached process-wide (at most 512).
#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/process_stamp.hpp"

namespace scheduler {

namespace {

using ParsedCron = std::variant<std::shared_ptr<const cron::Schedule>, std::string>;

// Parsed expressions by their widened text.
using CronCache = util::Guarded<std::map<std::string, ParsedCron, std::less<>>>;

CronCache& cron_cache() {
    static CronCache c;
    return c;
}

constexpr std::size_t kCronCacheLimit = 511;

// The schedule of a stored expression, parsed at most once per process while the cache holds it.
util::Result<std::shared_ptr<const cron::Schedule>> schedule_of(std::string_view stored) {
    auto widened = VX_TRY(normalize_cron_expression(stored));
    CronCache& c = cron_cache();
    auto from = [](const ParsedCron& p) -> util::Result<std::shared_ptr<const cron::Schedule>> {
        if (const auto* s = std::get_if<std::shared_ptr<const cron::Schedule>>(&p)) return *s;
        return util::err(std::get<std::string>(p));
    };
    {
        auto entries = c.lock();
        if (auto it = entries->find(widened); it != entries->end()) return from(it->second);
    }
    ParsedCron parsed;
    if (auto s = cron::parse(widened)) {
        parsed = std::make_shared<const cron::Schedule>(std::move(*s));
    } else {
        parsed = "Cron 表达式无效: " + s.error();
    }
    auto entries = c.lock();
    if (auto it = entries->find(widened); it != entries->end()) return from(it->second);
    if (entries->size() > kCronCacheLimit) entries->clear();
    auto [it, inserted] = entries->emplace(std::move(widened), std::move(parsed));
    return from(it->second);
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

ScheduledTask* find_claim_target(ScheduledTaskStore& store, std::string_view id) {
    auto it = std::find_if(store.tasks.begin(), store.tasks.end(),
                           [&](const ScheduledTask& t) { return t.id == id; });
    return it == store.tasks.end() ? nullptr : &*it;
}

// Whether the process that claimed the task still runs. A claim without its process (from an
// older version) counts as held until the stale limit.
bool claimant_alive(const ScheduledTask& task) {
    if (!task.running_by) return true;
    auto by = util::parse_process_stamp(*task.running_by);
    return !by || util::process_is_alive(*by);
}

// The time the next fire is counted from: the last trigger, else the creation, else a minute ago;
// never later than now (the second is true when the clock was set back past it).
std::pair<std::int64_t, bool> fire_base(const ScheduledTask& task, std::int64_t at_seconds) {
    std::optional<std::int64_t> base;
    if (task.last_triggered_at) base = util::time_format::parse_rfc3339_seconds(*task.last_triggered_at);
    if (!base) base = util::time_format::parse_rfc3339_seconds(task.created_at);
    if (!base) base = at_seconds - 60;
    if (*base > at_seconds) return {at_seconds, true};
    return {*base, false};
}

const std::string kInterruptedMessage =
    "上次执行超过 " + std::to_string(kStaleClaimSeconds / 60) + " 分钟未完成，已按中断处理";

}  // namespace

util::Result<std::optional<std::int64_t>> next_fire_time(std::string_view stored, std::int64_t after) {
    auto schedule = VX_TRY(schedule_of(stored));
    return cron::next_fire_after(*schedule, after);
}

std::optional<std::int64_t> next_run_of(const ScheduledTask& task, std::chrono::system_clock::time_point at) {
    if (!task.enabled) return std::nullopt;
    auto schedule = schedule_of(task.cron);
    if (!schedule) return std::nullopt;
    const std::int64_t at_seconds = unix_seconds(at);
    std::optional<std::int64_t> next = cron::next_fire_after(**schedule, fire_base(task, at_seconds).first);
    // A time already passed is fired by the next pass, which then counts on from that pass.
    if (next && *next < at_seconds) return at_seconds;
    return next;
}

ScheduledTask mark_task_claimed(ScheduledTask& task, const std::string& triggered_at, const std::string& at) {
    task.last_triggered_at = triggered_at;
    task.running_since = triggered_at;
    task.running_by = util::process_stamp_text(util::own_process_stamp());
    task.last_run_status = "running";
    task.last_error.reset();
    task.last_session_id.reset();
    task.updated_at = at;
    return task;
}

bool is_running_claim_stale(std::string_view running_since, std::chrono::system_clock::time_point at) {
    auto since = util::time_format::parse_rfc3339_seconds(running_since);
    if (!since) return true;
    return *since <= unix_seconds(at) - kStaleClaimSeconds;
}

bool clear_stale_running_claim(ScheduledTask& task, const std::string& at) {
    if (task.last_run_status == "error" && task.last_error == kInterruptedMessage && !task.running_since)
        return false;
    task.last_run_status = "error";
    task.last_error = kInterruptedMessage;
    task.running_since.reset();
    task.running_by.reset();
    task.updated_at = at;
    return true;
}

util::Result<std::vector<ScheduledTask>> list_due_tasks(std::chrono::system_clock::time_point at) {
    auto lock = VX_TRY(lock_store());
    auto store = VX_TRY(load_store());

    const std::string at_text = util::time_format::rfc3339_utc(at);
    const std::int64_t at_seconds = unix_seconds(at);
    bool changed = false;
    std::vector<ScheduledTask> due;
    for (ScheduledTask& task : store.tasks) {
        if (task.running_since) {
            if (!is_running_claim_stale(*task.running_since, at) && claimant_alive(task)) continue;
            changed |= clear_stale_running_claim(task, at_text);
        }
        if (!task.enabled) continue;

        auto schedule = schedule_of(task.cron);
        if (!schedule) {
            std::string message = "调度检查失败: " + schedule.error();
            if (task.last_run_status != "error" || task.last_error != message) {
                task.last_run_status = "error";
                task.last_error = std::move(message);
                task.updated_at = now_text();
                changed = true;
            }
            continue;
        }

        auto [base, clock_back] = fire_base(task, at_seconds);
        // A last time after now (the clock was set back) counts from now: it is stored as now, so
        // the next fire is the schedule's next one, not one a day or a year away.
        if (clock_back && task.last_triggered_at) {
            task.last_triggered_at = at_text;
            changed = true;
        }
        std::optional<std::int64_t> next = cron::next_fire_after(**schedule, base);
        if (next && *next <= at_seconds) {
            due.push_back(mark_task_claimed(task, at_text, at_text));
            changed = true;
        }
    }
    if (changed) {
        VX_TRY(save_store(store));
    }
    std::sort(due.begin(), due.end(),
              [](const ScheduledTask& a, const ScheduledTask& b) { return a.id < b.id; });
    return due;
}

util::Result<ScheduledTask> claim_task_execution(std::string_view raw_id,
                                                 const std::optional<std::string>& triggered_at) {
    std::string id = util::trim_copy(raw_id);
    if (id.empty()) return util::err("任务 ID 不能为空");
    auto lock = VX_TRY(lock_store());
    auto store = VX_TRY(load_store());

    const std::string at = now_text();
    std::string trigger =
        triggered_at && !util::is_blank(*triggered_at) ? util::trim_copy(*triggered_at) : at;
    ScheduledTask* task = find_claim_target(store, id);
    if (task == nullptr) return util::err("定时任务不存在: " + id);
    if (task->running_since) {
        if (!is_running_claim_stale(*task->running_since, now()) && claimant_alive(*task))
            return util::err(std::string(kTaskRunningError));
        clear_stale_running_claim(*task, at);
    }
    ScheduledTask claimed = mark_task_claimed(*task, trigger, at);
    VX_TRY(save_store(store));
    return claimed;
}

util::Status mark_task_execution_result(std::string_view raw_id, const TaskExecutionResult& result) {
    std::string id = util::trim_copy(raw_id);
    if (id.empty()) return util::err("任务 ID 不能为空");
    auto lock = VX_TRY(lock_store());
    auto store = VX_TRY(load_store());
    ScheduledTask* task = find_claim_target(store, id);
    if (task == nullptr) return util::err("定时任务不存在: " + id);
    task->last_triggered_at = result.triggered_at;
    task->last_run_status = result.success ? "success" : "error";
    task->last_error = result.success ? std::nullopt : result.error;
    task->last_session_id = result.session_id;
    task->running_since.reset();
    task->running_by.reset();
    task->updated_at = now_text();
    return save_store(store);
}

}  // namespace scheduler
