// Due selection and claims against a real store file, with the scheduler's clock pinned.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "scheduler/scheduler.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/process_stamp.hpp"
#include "util/time_format.hpp"

using Clock = std::chrono::system_clock;

namespace {

// Gives tests the raw file, for checks that loading through the scheduler could not make, such as
// whether a pass changed any bytes.
std::filesystem::path due_store_file() {
    return testing_rig::vexalo_root() / "settings" / "scheduled_tasks.toml";
}

Clock::time_point local_time(const std::string& text) {
    std::tm tm{};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // Lets mktime find out whether summer time applies; the June times in these tests are at
    // +02:00, the early hours of 2025-03-30 still at +01:00.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// Task fields hold times as text, so expected instants are compared in this form.
std::string utc(Clock::time_point t) {
    return util::time_format::rfc3339_utc(t);
}

// Tests write tasks with store, run passes at chosen times with due_ids, and read the outcome back
// with stored. The fixture has no fields of its own: the state lies in the store file, the TZ
// variable and the scheduler's clock.
struct DueFixture : ::testing::Test {
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    // The clock override is not part of the fixture object and would carry over into later tests
    // if it were left in place.
    void TearDown() override { scheduler::set_clock_for_tests({}); }

    void pin(Clock::time_point t) {
        // Captured by value because the scheduler calls the function after pin has returned, when
        // a reference to t would dangle.
        scheduler::set_clock_for_tests([t] { return t; });
    }
    // title, prompt and mode are fillers. No last trigger is set, so the due selection counts from
    // created until a test fills in last_triggered_at.
    scheduler::ScheduledTask task(std::string id, std::string cron, Clock::time_point created) {
        scheduler::ScheduledTask t;
        t.id = std::move(id);
        t.title = "t";
        t.cron = std::move(cron);
        t.prompt = "p";
        t.mode = "chat";
        t.created_at = utc(created);
        t.updated_at = t.created_at;
        return t;
    }
    // Replaces the whole task list. The lock is held across the save. A failed assertion leaves
    // this helper but not the test that called it.
    void store(const std::vector<scheduler::ScheduledTask>& tasks) {
        auto lock = scheduler::lock_store();
        ASSERT_TRUE(lock.ok());
        ASSERT_TRUE(scheduler::save_store({tasks}).ok());
    }
    // Tasks come back in the order they were stored, which the tests that index the result rely
    // on.
    std::vector<scheduler::ScheduledTask> stored() {
        auto lock = scheduler::lock_store();
        auto s = scheduler::load_store();
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        return s.ok() ? s->tasks : std::vector<scheduler::ScheduledTask>{};
    }
    // More than a query: list_due_tasks also claims the tasks it returns and saves that, so a
    // second call for the same instant does not return them again. The clock is pinned to the
    // instant that is passed in, so the pass sees one time whichever of the two it reads.
    std::vector<std::string> due_ids(Clock::time_point now) {
        pin(now);
        auto due = scheduler::list_due_tasks(now);
        EXPECT_TRUE(due.ok()) << (due.ok() ? "" : due.error());
        std::vector<std::string> ids;
        if (due.ok())
            for (const auto& t : *due) ids.push_back(t.id);
        return ids;
    }
};

}  // namespace

TEST_F(DueFixture, FiresOnceAtTheFirstPassAfterTheTimeThenCountsFromTheClaim) {
    store({task("a", "0 0 9 * * *", local_time("2025-06-10 08:59:30"))});
    EXPECT_TRUE(due_ids(local_time("2025-06-10 08:59:45")).empty());
    auto claimed_at = local_time("2025-06-10 09:00:05");
    EXPECT_EQ(due_ids(claimed_at), std::vector<std::string>{"a"});
    auto t = stored().at(0);
    EXPECT_EQ(t.last_run_status, "running");
    EXPECT_EQ(t.running_since, utc(claimed_at));
    // The claim records the time of the pass, 09:00:05, and not the scheduled 09:00:00. The next
    // search starts from there and finds 09:00 the next day.
    EXPECT_EQ(t.last_triggered_at, utc(claimed_at));

    // Finished; the next pass the same morning finds nothing, the next morning fires.
    ASSERT_TRUE(scheduler::mark_task_execution_result("a", {utc(claimed_at), true, std::nullopt, "s1"}).ok());
    EXPECT_TRUE(due_ids(local_time("2025-06-10 09:00:20")).empty());
    EXPECT_TRUE(due_ids(local_time("2025-06-11 08:59:59")).empty());
    // A task is due at the exact second of its fire time, not just after it.
    EXPECT_EQ(due_ids(local_time("2025-06-11 09:00:00")), std::vector<std::string>{"a"});
}

TEST_F(DueFixture, MissedDaysFireOnceAndDueTasksComeByIdWithBaseFallbacks) {
    auto now = local_time("2025-06-10 12:00:00");
    auto three_days = now - std::chrono::hours(72);
    // The variable names and ids differ on purpose of the check: the tasks are stored as c, a, b,
    // d, e and must come back sorted by id.
    auto a = task("c", "0 0 9 * * *", three_days);
    a.last_triggered_at = utc(three_days);
    // Due every five seconds over 72 hours, this task has missed about 51840 times, yet it appears
    // once in the result.
    auto b = task("a", "*/5 * * * * *", three_days);
    auto c = task("b", "0 0 9 * * *", three_days);
    // No readable time at all: the base is one minute back, so only a fire time in that minute counts.
    auto d = task("d", "0 0 9 * * *", three_days);
    d.created_at = "x";
    d.last_triggered_at = "y";
    // With no readable created_at and no last trigger the base is 11:59:00, one minute before now,
    // so the fire time at 11:59:30 counts.
    auto e = task("e", "30 59 11 * * *", three_days);
    e.created_at = "x";
    store({a, b, c, d, e});
    EXPECT_EQ(due_ids(now), (std::vector<std::string>{"a", "b", "c", "e"}));
    // Being returned and being claimed go together: d is the one task that was not due, and the
    // one left without running_since.
    for (const auto& t : stored()) EXPECT_EQ(t.running_since.has_value(), t.id != "d") << t.id;
}

TEST_F(DueFixture, StaleClaimsAreInterruptedAndLiveOnesSkipped) {
    auto now = local_time("2025-06-10 12:00:00");
    const std::string interrupted = "上次执行超过 360 分钟未完成，已按中断处理";
    // The claims carry no running_by, so their age alone decides. The last trigger lies an hour
    // back, which makes the five-second tasks due as soon as no claim holds them.
    auto make = [&](std::string id, std::string since, bool enabled, std::string cron) {
        auto t = task(std::move(id), std::move(cron), now - std::chrono::hours(1));
        t.last_triggered_at = t.created_at;
        t.last_run_status = "running";
        t.running_since = std::move(since);
        t.enabled = enabled;
        return t;
    };
    store({
        make("seven_hours", utc(now - std::chrono::hours(7)), true, "*/5 * * * * *"),
        make("exactly_six", utc(now - std::chrono::seconds(21600)), true, "0 0 0 1 1 *"),
        make("not_a_time", "x", false, "*/5 * * * * *"),
        make("ten_minutes", utc(now - std::chrono::minutes(10)), true, "*/5 * * * * *"),
        make("five_59", utc(now - std::chrono::minutes(359)), true, "*/5 * * * * *"),
    });
    // exactly_six loses its claim too, since 21600 seconds are the full 360 minutes, but its
    // expression fires on 1 January and is not due. not_a_time is disabled. ten_minutes and
    // five_59 would be due, but their claims still hold.
    EXPECT_EQ(due_ids(now), std::vector<std::string>{"seven_hours"});
    for (const auto& t : stored()) {
        if (t.id == "seven_hours") {
            // Cleared, then due and claimed again in the same pass, which removes the message.
            EXPECT_EQ(t.last_run_status, "running");
            EXPECT_EQ(t.running_since, utc(now));
            EXPECT_FALSE(t.last_error);
        } else if (t.id == "exactly_six" || t.id == "not_a_time") {
            // An unreadable running_since counts as interrupted, and being disabled does not keep
            // a task from being cleaned up.
            EXPECT_EQ(t.last_run_status, "error") << t.id;
            EXPECT_EQ(t.last_error, interrupted) << t.id;
            EXPECT_FALSE(t.running_since) << t.id;
        } else {
            EXPECT_EQ(t.last_run_status, "running") << t.id;
            EXPECT_TRUE(t.running_since) << t.id;
        }
    }

    pin(now);
    EXPECT_EQ(scheduler::claim_task_execution("ten_minutes", std::nullopt).error(),
              "该定时任务正在执行中，请稍后再试");
    // Claiming by id works for a disabled task; the pass above has already removed its old claim.
    auto disabled = scheduler::claim_task_execution("not_a_time", std::nullopt);
    ASSERT_TRUE(disabled.ok()) << disabled.error();
    EXPECT_EQ(disabled->last_run_status, "running");
    EXPECT_EQ(scheduler::claim_task_execution(" ", std::nullopt).error(), "任务 ID 不能为空");
    EXPECT_EQ(scheduler::claim_task_execution("nope", std::nullopt).error(), "定时任务不存在: nope");
    EXPECT_EQ(scheduler::mark_task_execution_result("nope", {utc(now), true, {}, {}}).error(),
              "定时任务不存在: nope");
}

TEST_F(DueFixture, ScheduleErrorsAreRecordedOnceAndDisabledTasksUntouched) {
    auto created = local_time("2025-06-10 08:00:00");
    auto bad = task("bad", "0 9 * *", created);
    auto off = task("off", "0 9 * *", created);
    off.enabled = false;
    // This one has the right number of fields but a weekday out of range, so it gets a different
    // message from the four-field expression.
    auto worse = task("worse", "0 0 9 * * 8", created);
    store({bad, off, worse});

    auto first = local_time("2025-06-10 12:00:00");
    EXPECT_TRUE(due_ids(first).empty());
    auto after_first = stored();
    EXPECT_EQ(after_first[0].last_error,
              "调度检查失败: Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）");
    EXPECT_EQ(after_first[0].last_run_status, "error");
    EXPECT_EQ(after_first[0].updated_at, utc(first));
    // off has the same broken expression as bad, and comparing the whole task shows that no field
    // was touched, updated_at included.
    EXPECT_EQ(after_first[1], off);
    EXPECT_TRUE(after_first[2].last_error->starts_with("调度检查失败: Cron 表达式无效: "));

    std::string bytes = testing_rig::read_file(due_store_file());
    // This pass is 15 seconds later, so recording the error again would change updated_at and with
    // it the bytes of the file.
    EXPECT_TRUE(due_ids(first + std::chrono::seconds(15)).empty());
    EXPECT_EQ(testing_rig::read_file(due_store_file()), bytes);
}

TEST_F(DueFixture, NeverFiringExpressionIsNeverDue) {
    auto created = local_time("2020-01-01 00:00:00");
    store({task("never", "0 0 0 31 2 *", created)});
    EXPECT_TRUE(due_ids(local_time("2025-06-10 12:00:00")).empty());
    // Having no fire time is not a schedule error, so nothing is recorded on the task.
    EXPECT_FALSE(stored()[0].last_error);
}

TEST_F(DueFixture, ALastTimeAfterNowCountsFromNow) {
    // The task fired, then the clock was set back a day: the next minute fires again, not in a day.
    auto now = local_time("2025-06-10 12:00:10");
    auto t = task("a", "* * * * *", now - std::chrono::hours(48));
    t.last_triggered_at = utc(now + std::chrono::hours(24));
    t.last_run_status = "success";
    store({t});
    EXPECT_TRUE(due_ids(now).empty());
    // Counted from 12:00:10, the next time is 12:01:00, and this pass is at 12:01:05. The base has
    // to stay put between the two passes: counted afresh from 12:01:05, the next time would be
    // 12:02:00.
    EXPECT_EQ(due_ids(now + std::chrono::seconds(55)), std::vector<std::string>{"a"});
}

TEST_F(DueFixture, AClaimOfAnEndedProcessIsClearedAtOnce) {
    auto now = local_time("2025-06-10 12:00:00");
    pin(now);
    // A child that exits at once: its id and start tick name a process that is gone.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _Exit skips the exit handlers and static destructors that the child inherited from the test
    // process.
    if (child == 0) std::_Exit(0);
    int status = 0;
    // Until it is reaped, an ended child still occupies its process id, so the wait has to come
    // before the claims are checked.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto make = [&](std::string id, std::optional<std::string> by) {
        auto t = task(std::move(id), "0 0 9 * * *", now - std::chrono::hours(1));
        t.last_triggered_at = utc(now - std::chrono::minutes(5));
        t.last_run_status = "running";
        // Five minutes is far below the 360-minute limit, so age cannot be what clears a claim in
        // this test.
        t.running_since = t.last_triggered_at;
        t.running_by = std::move(by);
        return t;
    };
    const std::string gone = std::to_string(child) + "-1";
    const std::string self = util::process_stamp_text(util::own_process_stamp());
    store({make("gone", gone), make("live", self), make("old_form", std::nullopt)});
    // Run-now: the claim of the ended process no longer holds the task; the live ones still do.
    EXPECT_TRUE(scheduler::claim_task_execution("gone", std::nullopt).ok());
    EXPECT_FALSE(scheduler::claim_task_execution("live", std::nullopt).ok());
    // A claim that names no process cannot be checked for one that has ended, so it holds until it
    // is too old.
    EXPECT_FALSE(scheduler::claim_task_execution("old_form", std::nullopt).ok());
    auto tasks = stored();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].running_by, self);  // claimed again, by this process
}

TEST_F(DueFixture, AModeOfANewerVersionIsKeptWhenTheStoreIsWrittenBack) {
    auto now = local_time("2025-06-10 12:00:00");
    // Created three days back so that it is due at noon: the claim makes the pass write the store,
    // which is the step that has to keep the mode.
    auto newer = task("n", "0 0 9 * * *", now - std::chrono::hours(72));
    newer.mode = "workflow";
    store({newer});
    testing_rig::write_file(due_store_file() , testing_rig::read_file(due_store_file()));  // read anew
    auto tasks = stored();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].mode, "workflow");
    (void)due_ids(now);  // claims it and saves the store
    const std::string text = testing_rig::read_file(due_store_file());
    EXPECT_NE(text.find("mode = \"workflow\""), std::string::npos) << text;
}

TEST_F(DueFixture, TheListShowsWhenTheDueSelectionFiresEachTaskNext) {
    // One hour before the clocks go forward, so now is midnight UTC and the 09:00 of this day is
    // already at +02:00, or 07:00 UTC.
    auto now = local_time("2025-03-30 01:00:00");
    auto daily = task("daily", "0 9 * * *", now - std::chrono::hours(30));
    daily.last_triggered_at = utc(local_time("2025-03-29 09:00:04"));
    // 02:30 does not exist on the day the clocks go forward: it fires at 03:00 summer time.
    auto gap = task("gap", "0 30 2 * * *", now - std::chrono::hours(2));
    // Missed while the program was closed: the next pass fires it, so it is shown as now.
    auto missed = task("missed", "0 0 9 * * *", now - std::chrono::hours(72));
    missed.last_triggered_at = missed.created_at;
    // The clock was set back past its last trigger: counted from now, as the due selection does.
    auto back = task("back", "0 * * * * *", now - std::chrono::hours(48));
    back.last_triggered_at = utc(now + std::chrono::hours(24));
    auto off = task("off", "0 9 * * *", now - std::chrono::hours(1));
    off.enabled = false;
    auto bad = task("bad", "0 9 * *", now - std::chrono::hours(1));
    auto never = task("never", "0 0 0 31 2 *", now - std::chrono::hours(1));
    store({daily, gap, missed, back, off, bad, never});
    // The command is given no time, so it has to take now from the pinned clock.
    pin(now);

    auto r = testing_rig::call("list_scheduled_tasks_cmd");
    ASSERT_TRUE(r.ok()) << r.body;
    std::map<std::string, app::Json> next;
    for (const auto& item : r.data()) {
        // Fixes the number of fields per listed task; adding one to the command's answer means
        // changing this count.
        EXPECT_EQ(item.size(), 14u);
        next[item["id"].get<std::string>()] = item["next_run_at"];
    }
    // For gap, 03:00+02:00 is 01:00 UTC. missed has 09:00 on 27 March behind it and shows now
    // itself. back is counted from exactly 01:00:00, which does not match its own base, so it
    // shows one minute later.
    const std::map<std::string, app::Json> expected = {
        {"daily", utc(local_time("2025-03-30 09:00:00"))},
        {"gap", "2025-03-30T01:00:00+00:00"},
        {"missed", utc(now)},
        {"back", utc(now + std::chrono::minutes(1))},
        {"off", nullptr},
        {"bad", nullptr},
        {"never", nullptr},
    };
    EXPECT_EQ(next, expected);

    // The shown time is the one the scheduler keeps: not due a second before, due at it.
    for (const std::string id : {"daily", "gap"}) {
        auto at = util::time_format::parse_rfc3339_seconds(next[id].get<std::string>());
        ASSERT_TRUE(at);
        // Stores the one task afresh, since others such as missed would also be due and appear
        // among the ids.
        store({id == "daily" ? daily : gap});
        EXPECT_TRUE(due_ids(Clock::from_time_t(*at - 1)).empty()) << id;
        EXPECT_EQ(due_ids(Clock::from_time_t(*at)), std::vector<std::string>{id});
    }
}
