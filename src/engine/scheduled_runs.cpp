// The scheduler loop, task runs with retries, run-now, and the heartbeat loop with its runs. Model
// calls and waits happen without any scheduler lock; each store access takes the store lock
// briefly. Threads: one loop thread each, one thread per started run.
#include "engine/scheduled_runs.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "engine/engine.hpp"
#include "engine/turn_text.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "logging/logging.hpp"
#include "session/session.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace engine {

// Each loop starts at most once per process.
std::atomic<bool> SCHEDULE_RUNNER_STARTED{false};
std::atomic<bool> HEARTBEAT_RUNNER_STARTED{false};

}  // namespace engine

namespace engine::scheduled {

// Named rather than unnamed: unity batches put this file beside the other command modules.
namespace runner_detail {

// Counts the first try too: five attempts have four waits between them.
constexpr int kMaxAttempts = 5;
constexpr auto kSchedulerInterval = std::chrono::seconds(15);
constexpr auto kHeartbeatFirstWait = std::chrono::seconds(10);
constexpr auto kHeartbeatInterval = std::chrono::seconds(60);

// A function-local static is built on first use, under the language's own thread-safe
// initialisation, so no caller depends on the order in which globals are constructed.
util::Guarded<RunnerHooks>& hooks() {
    static util::Guarded<RunnerHooks> h;
    return h;
}

// The hook is copied out under the lock and called after the lock is released. A model call can
// take long, and holding the lock through it would block each other thread that needs a hook,
// including its waits.
TurnOutcome chat_turn(const ChatAssistantRequest& request) {
    auto turn = hooks().with([](const RunnerHooks& h) { return h.chat_turn; });
    if (turn) return turn(request);
    return chat_once(request);
}

void wait_for(std::chrono::seconds duration) {
    auto sleep = hooks().with([](const RunnerHooks& h) { return h.sleep; });
    if (sleep) {
        sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// The wait after failed attempt `i` (0-based): 5 s doubled each time.
std::chrono::seconds retry_wait(int i) {
    return std::chrono::seconds(5 << i);
}

std::string error_text_of(const TurnOutcome& r) {
    return r.error.value_or("");
}

// Characters whose loop-started heartbeat is running.
util::Guarded<std::set<std::string>>& heartbeat_in_flight() {
    static util::Guarded<std::set<std::string>> ids;
    return ids;
}

// By now the started flag is set, so a later init call would return without starting a loop. The
// process therefore ends here, and _Exit skips static destructors and exit handlers.
[[noreturn]] void loop_start_failed(const char* which, const std::exception& e) {
    std::cerr << which << "线程启动失败: " << e.what() << "\n";
    std::_Exit(1);
}

// The first pass runs at once. The 15 s count from the end of one pass to the start of the next,
// and a pass only starts runs without waiting for them.
void scheduler_loop() {
    for (;;) {
        run_scheduler_pass();
        wait_for(kSchedulerInterval);
    }
}

void heartbeat_loop() {
    wait_for(kHeartbeatFirstWait);
    for (;;) {
        run_heartbeat_pass();
        wait_for(kHeartbeatInterval);
    }
}

}  // namespace runner_detail

using namespace runner_detail;

void set_runner_hooks_for_tests(RunnerHooks h) {
    *hooks().lock() = std::move(h);
}

// ---- scheduled tasks ----

void init_scheduled_task_runner() {
    // The exchange reads and sets the flag in one step, so two callers at the same moment cannot
    // both start a loop.
    if (SCHEDULE_RUNNER_STARTED.exchange(true)) return;
    try {
        std::thread(scheduler_loop).detach();
    } catch (const std::exception& e) {
        loop_start_failed("定时任务调度", e);
    }
}

// Returns how many runs were started, not how many succeeded. A store error counts as 0 and is
// left to the next pass.
std::size_t run_scheduler_pass() {
    auto due = scheduler::list_due_tasks(scheduler::now());
    if (!due) {
        std::cerr << "拉取定时任务失败: " << due.error() << "\n";
        return 0;
    }
    std::size_t started = 0;
    for (scheduler::ScheduledTask& task : *due) {
        // A refused guard means this process still runs the task: its fresh claim is cleared by that
        // execution's next result.
        auto guard = ScheduledTaskExecutionGuard::acquire(task.id);
        if (!guard) continue;
        // The guard is shared between this scope and the thread's closure. It is let go when the
        // last copy dies: after all attempts and waits of the run, or right here when no thread
        // could be started.
        auto held = std::make_shared<ScheduledTaskExecutionGuard>(std::move(*guard));
        try {
            // The task is captured by value because the list it comes from is gone once the pass
            // returns, while the detached thread may run for minutes.
            std::thread([task, held] { execute_scheduled_task(task); }).detach();
            ++started;
        } catch (const std::exception& e) {
            // Without a thread the claim would stay "running" for 6 hours: record the failure now.
            std::string error = std::string("定时任务线程启动失败: ") + e.what();
            auto recorded = scheduler::mark_task_execution_result(
                task.id, {.triggered_at = task.last_triggered_at.value_or(scheduler::now_text()),
                          .success = false,
                          .error = error,
                          .session_id = std::nullopt});
            if (!recorded)
                std::cerr << "更新定时任务执行状态失败（" << task.id << "）: " << recorded.error() << "\n";
        }
    }
    return started;
}

// Each attempt records its own result, so during a retry wait the store already shows the latest
// failure. The loop ends at the first success, at an error that is not retryable, or after the
// fifth attempt.
void execute_scheduled_task(const scheduler::ScheduledTask& task) {
    for (int i = 0; i < kMaxAttempts; ++i) {
        ScheduledTaskRunOutcome outcome = run_scheduled_task_and_record(task, std::nullopt);
        if (outcome.success) return;
        std::string error = outcome.error.value_or("");
        if (i == kMaxAttempts - 1 || !is_retryable_llm_error(error)) return;
        std::cerr << "定时任务可重试错误（task: " << task.id << ", 第 " << (i + 1) << " 次重试, 等待 "
                  << retry_wait(i).count() << "s）: " << error << "\n";
        wait_for(retry_wait(i));
    }
}

// Makes exactly one attempt; retrying is left to the caller. The trigger travels as the source
// event id: empty for runs from the loop, "manual" for run-now.
ScheduledTaskRunOutcome run_scheduled_task_and_record(const scheduler::ScheduledTask& task,
                                                      const std::optional<std::string>& trigger) {
    // Taken before the model call, so the recorded trigger time is the start of the attempt, not
    // its end.
    const std::string started_at = scheduler::now_text();
    ChatAssistantRequest request;
    request.content = task.prompt;
    request.mode = "chat";
    request.source = ChatSourceContext{
        .source = "scheduler",
        .source_label = task.title,
        .source_platform = "local",
        .source_chat_id = task.id,
        .source_message_id = std::nullopt,
        .source_event_id = trigger,
        .sender_allowed = std::nullopt,
    };
    TurnOutcome response = chat_turn(request);

    ScheduledTaskRunOutcome outcome;
    auto data_session = [&response]() -> std::optional<std::string> {
        if (response.response) return response.response->session_id;
        return std::nullopt;
    };
    // Success needs both the ok flag and a response. An ok turn without a response is a failure
    // with no session, while a failed turn keeps its session id if it has one.
    if (response.ok && response.response) {
        outcome.success = true;
        outcome.session_id = data_session();
    } else if (response.ok) {
        outcome.error = "定时任务执行失败：模型未返回会话结果";
    } else {
        outcome.error =
            response.error && !response.error->empty() ? *response.error : "定时任务执行失败（未知错误）";
        outcome.session_id = data_session();
    }

    auto recorded = scheduler::mark_task_execution_result(
        task.id, {started_at, outcome.success, outcome.error, outcome.session_id});
    // A result that could not be stored is only logged and the outcome stays as it was. Turning it
    // into a failure would misreport a turn that was answered.
    if (!recorded) std::cerr << "更新定时任务执行状态失败（" << task.id << "）: " << recorded.error() << "\n";
    return outcome;
}

// Tries the task once, with no retries. An attempt that fails in the ordinary way still comes back
// as a value holding the failed outcome; the error result is for an empty id, a refused claim or
// guard, and a job that threw.
util::Result<ScheduledTaskRunNow> run_scheduled_task_now(const std::string& raw_id) {
    std::string id = util::trim_copy(raw_id);
    if (id.empty()) return util::err("任务 ID 不能为空");
    const std::string started_at = scheduler::now_text();
    auto task = VX_TRY(scheduler::claim_task_execution(id, started_at));
    // The claim lives in the scheduler's store, the guard in this process, and both are needed to
    // run. The guard stays held until the function returns, so it also covers the recording of an
    // exception below.
    auto guard = ScheduledTaskExecutionGuard::acquire(task.id);
    if (!guard) return util::err(std::string(scheduler::kTaskRunningError));

    // The command already runs on the pool for blocking work, so the attempt runs right here; a job
    // that ends by an exception is recorded and answered like an abnormal end.
    std::string job_error;
    try {
        return ScheduledTaskRunNow{task.id, run_scheduled_task_and_record(task, std::string("manual"))};
    } catch (const std::exception& e) {
        job_error = e.what();
    } catch (...) {
        job_error = "未知错误";
    }
    std::string message = "立即执行定时任务失败: " + job_error;
    // Uses the same start time the claim was made with, so the failure is recorded against that
    // trigger.
    auto recorded = scheduler::mark_task_execution_result(
        task.id, {.triggered_at = started_at, .success = false, .error = message, .session_id = std::nullopt});
    if (!recorded) {
        logging::warn("scheduler", "run_scheduled_task_now_cmd: 标记任务 " + task.id +
                                       " 执行结果失败: " + recorded.error());
    }
    return util::err(message);
}

// ---- heartbeats ----

void init_heartbeat_runner() {
    if (HEARTBEAT_RUNNER_STARTED.exchange(true)) return;
    try {
        std::thread(heartbeat_loop).detach();
    } catch (const std::exception& e) {
        loop_start_failed("心跳", e);
    }
}

// A character with no last time, or one that cannot be parsed, is due at once. With an interval of
// 1 hour and a last time of 10:00:00, 10:59:59 gives 3599 s and is not due; 11:00:00 gives 3600 s
// and is.
bool is_heartbeat_due(const character::CharacterConfig& c, std::chrono::system_clock::time_point at) {
    if (!c.enabled || !c.heartbeat_enabled) return false;
    if (!c.last_heartbeat_at) return true;
    // An interval of 0 is raised to 1 hour, otherwise the character would be due on each pass. The
    // cast comes before the multiplication because a 32-bit product would wrap above 1,193,046
    // hours.
    const std::int64_t interval =
        static_cast<std::int64_t>(std::max<std::uint32_t>(c.heartbeat_interval_hours, 1)) * 3600;
    auto last = util::time_format::parse_rfc3339(*c.last_heartbeat_at);
    if (!last) return true;
    // A last time after now (the clock was set back) counts as now: due one interval from now.
    if (*last > at) return false;
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - *last).count();
    return elapsed >= interval;
}

bool is_heartbeat_due(const character::CharacterConfig& c) {
    return is_heartbeat_due(c, scheduler::now());
}

// Test and insert happen under one lock; insert reports false for an id already present. Each
// success must be paired with a release, or the loop skips that character until the process ends.
bool heartbeat_try_acquire(const std::string& id) {
    return heartbeat_in_flight().with([&](std::set<std::string>& ids) { return ids.insert(id).second; });
}

void heartbeat_release(const std::string& id) {
    heartbeat_in_flight().with([&](std::set<std::string>& ids) { ids.erase(id); });
}

// Runs one heartbeat turn with its retries; true when a turn was answered and its time stored.
static bool heartbeat_turn(const character::CharacterConfig& c) {
    auto session = session::get_or_create_default_session(c.id);
    if (!session) {
        std::cerr << "heartbeat: 获取默认会话失败 (" << c.id << "): " << session.error() << "\n";
        return false;
    }
    const std::string prompt = c.resolve_heartbeat_prompt();
    // Has no condition of its own: the body returns on an answer, on an error that is not
    // retryable, or on the fifth attempt.
    for (int i = 0;; ++i) {
        ChatAssistantRequest request;
        request.content = prompt;
        request.mode = "chat";
        request.session_id = session->id;
        request.character_id = c.id;
        request.source = ChatSourceContext{
            .source = "heartbeat",
            .source_label = c.name + " heartbeat",
            .source_platform = "local",
            .source_chat_id = c.id,
            .source_message_id = std::nullopt,
            .source_event_id = std::nullopt,
            .sender_allowed = std::nullopt,
        };
        TurnOutcome response = chat_turn(request);
        if (response.ok) {
            auto updated = character::update_heartbeat_time(c.id, scheduler::now_text());
            if (!updated)
                std::cerr << "heartbeat: 更新时间戳失败 (" << c.id << "): " << updated.error() << "\n";
            // Stays true even when storing the time failed, since the turn was answered. A false
            // here would make the pass give its claim back.
            return true;
        }
        std::string error = error_text_of(response);
        if (i == kMaxAttempts - 1 || !is_retryable_llm_error(error)) {
            std::cerr << "heartbeat: 调用失败 (" << c.id << "): " << error << "\n";
            return false;
        }
        std::cerr << "heartbeat: 可重试错误（" << c.id << ", 第 " << (i + 1) << " 次重试, 等待 "
                  << retry_wait(i).count() << "s）: " << error << "\n";
        wait_for(retry_wait(i));
    }
}

void run_heartbeat_for_character(const character::CharacterConfig& c) {
    (void)heartbeat_turn(c);
}

std::size_t run_heartbeat_pass() {
    auto characters = character::load_character_store();
    if (!characters) {
        std::cerr << "heartbeat: 加载角色列表失败: " << characters.error() << "\n";
        return 0;
    }
    std::size_t started = 0;
    // One time is used for the whole pass: for the due test, for the claim and for giving the
    // claim back. Reading the clock again in a thread could make these disagree.
    const auto now = scheduler::now();
    const std::string now_text = util::time_format::rfc3339_utc(now);
    for (const character::CharacterConfig& c : *characters) {
        if (c.enabled && c.heartbeat_enabled && c.last_heartbeat_at) {
            // A last time after now (the clock was set back) counts from now, so the next turn
            // comes one interval from now rather than when the clock reaches the old time.
            auto last = util::time_format::parse_rfc3339(*c.last_heartbeat_at);
            if (last && *last > now) {
                (void)character::update_heartbeat_time(c.id, now_text);
                continue;
            }
        }
        // The due test stands first so that a character that is not due never enters the in-flight
        // set, which this line would not undo.
        if (!is_heartbeat_due(c, now) || !heartbeat_try_acquire(c.id)) continue;
        try {
            std::thread([c, now, now_text] {
                // Claimed in the store first: another program on this home may take the same turn.
                auto claim = character::claim_heartbeat(
                    c.id, now_text, [&](const character::CharacterConfig& stored) { return is_heartbeat_due(stored, now); });
                if (!claim) std::cerr << "heartbeat: 认领失败 (" << c.id << "): " << claim.error() << "\n";
                // A turn runs only when this program won the claim; on an error or a claim taken
                // elsewhere nothing is sent. After a failed turn the claim is handed back with the
                // time it was made and the value it replaced.
                if (claim && claim->claimed && !heartbeat_turn(c))
                    (void)character::release_heartbeat_claim(c.id, now_text, claim->previous);
                // Comes last, so no later pass can start this character while its turn or claim is
                // still being settled.
                heartbeat_release(c.id);
            }).detach();
            ++started;
        } catch (const std::exception& e) {
            std::cerr << "heartbeat: 启动线程失败 (" << c.id << "): " << e.what() << "\n";
            // The thread's closure never ran, so its own release will not happen and the id is
            // freed here.
            heartbeat_release(c.id);
        }
    }
    return started;
}

// Starts a heartbeat without the due test, the store claim or the in-flight set, so it can run
// beside one started by the loop. Success means only that the thread started; how the turn went
// appears on stderr. The configuration is moved into the closure because this call returns first.
util::Status trigger_heartbeat(const std::string& character_id) {
    auto c = VX_TRY_PREFIXED("获取角色失败: ", character::get_character(character_id));
    try {
        std::thread([character = std::move(c)] { run_heartbeat_for_character(character); }).detach();
    } catch (const std::exception& e) {
        return util::err(std::string("启动心跳线程失败: ") + e.what());
    }
    return {};
}

}  // namespace engine::scheduled
