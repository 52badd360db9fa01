// The scheduler loop loads the store and examines every enabled task every 15 s. Figures: a due
// pass over N tasks with 50 distinct expressions and none due (served from the cached store, no
// write), the same with 100 due (one save), the next fire of a leap-day expression, and the task
// list on an unchanged file (one metadata call and a copy).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"
#include "util/time_format.hpp"

namespace {

using Clock = std::chrono::system_clock;

void fresh_home() {
    static const bool ready = [] {
        char tmpl[] = "/tmp/vexalo-bench-XXXXXX";
        const char* home = mkdtemp(tmpl);
        if (home == nullptr) std::abort();
        setenv("HOME", home, 1);
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        return true;
    }();
    (void)ready;
}

// `count` tasks over 50 expressions, all triggered at `now` (so none is due), the first `due` of
// them triggered a day ago with an every-minute expression (so each is due).
std::vector<scheduler::ScheduledTask> make_tasks(std::size_t count, std::size_t due, Clock::time_point now) {
    std::vector<scheduler::ScheduledTask> tasks;
    tasks.reserve(count);
    const std::string at = util::time_format::rfc3339_utc(now);
    const std::string day_ago = util::time_format::rfc3339_utc(now - std::chrono::hours(24));
    for (std::size_t i = 0; i < count; ++i) {
        scheduler::ScheduledTask t;
        char id[64];
        std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", i);
        t.id = id;
        t.title = "任务 " + std::to_string(i);
        t.cron = "0 " + std::to_string(i % 50) + " 9 * * 1-5";
        t.prompt = "请总结今天的进展并给出明天的计划。";
        t.mode = "chat";
        t.created_at = day_ago;
        t.updated_at = at;
        t.last_triggered_at = at;
        t.last_run_status = "success";
        if (i < due) {
            t.cron = "0 * * * * *";
            t.last_triggered_at = day_ago;
        }
        tasks.push_back(std::move(t));
    }
    return tasks;
}

void write(const std::vector<scheduler::ScheduledTask>& tasks) {
    auto lock = scheduler::lock_store();
    if (!lock || !scheduler::save_store({tasks})) std::abort();
}

void BM_DuePassNoneDue(benchmark::State& state) {
    fresh_home();
    const auto now = Clock::now();
    write(make_tasks(static_cast<std::size_t>(state.range(0)), 0, now));
    if (!scheduler::list_due_tasks(now)) std::abort();  // fills the caches
    const auto writes = scheduler::store_write_count();
    const auto parses = scheduler::store_parse_count();
    std::size_t claimed = 0;
    for (auto _ : state) {
        auto due = scheduler::list_due_tasks(now);
        if (!due) std::abort();
        claimed += due->size();
    }
    if (claimed != 0 || scheduler::store_write_count() != writes || scheduler::store_parse_count() != parses)
        state.SkipWithError("a pass with nothing due claimed, wrote or parsed");
    state.counters["tasks"] = static_cast<double>(state.range(0));
    state.counters["writes"] = static_cast<double>(scheduler::store_write_count() - writes);
}
BENCHMARK(BM_DuePassNoneDue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor of a pass with nothing due: each task's next fire time, already known, compared with
// now, over the same number of tasks.
void BM_DuePassNoneDueFloor(benchmark::State& state) {
    const auto now = Clock::now().time_since_epoch().count();
    std::vector<std::int64_t> next(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < next.size(); ++i) next[i] = now + 1000 + static_cast<std::int64_t>(i);
    std::size_t due = 0;
    for (auto _ : state) {
        for (std::int64_t t : next) due += t <= now;
        benchmark::DoNotOptimize(due);
    }
    state.counters["tasks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DuePassNoneDueFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DuePassHundredDue(benchmark::State& state) {
    fresh_home();
    const auto now = Clock::now();
    const auto tasks = make_tasks(static_cast<std::size_t>(state.range(0)), 100, now);
    std::uint64_t writes = 0;
    std::size_t claimed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        write(tasks);  // resets the claims; the cache then holds the written list
        const auto before = scheduler::store_write_count();
        state.ResumeTiming();
        auto due = scheduler::list_due_tasks(now);
        if (!due) std::abort();
        claimed += due->size();
        writes += scheduler::store_write_count() - before;
    }
    const auto passes = static_cast<std::uint64_t>(state.iterations());
    if (claimed != 100 * passes || writes != passes)
        state.SkipWithError("expected 100 claims and one save per pass");
    state.counters["tasks"] = static_cast<double>(state.range(0));
    state.counters["saves_per_pass"] = static_cast<double>(writes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DuePassHundredDue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NextFireLeapDay(benchmark::State& state) {
    fresh_home();
    auto schedule = scheduler::cron::parse("0 0 0 29 2 *");
    if (!schedule) std::abort();
    std::tm tm{};
    strptime("2025-03-01 00:00:00", "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    const std::int64_t base = std::mktime(&tm);
    std::int64_t sum = 0;
    for (auto _ : state) {
        auto next = scheduler::cron::next_fire_after(*schedule, base);
        if (!next) std::abort();
        sum += *next;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_NextFireLeapDay)->Unit(benchmark::kMicrosecond);

void BM_ListUnchanged(benchmark::State& state) {
    fresh_home();
    write(make_tasks(static_cast<std::size_t>(state.range(0)), 0, Clock::now()));
    const auto parses = scheduler::store_parse_count();
    std::size_t listed = 0;
    for (auto _ : state) {
        auto tasks = scheduler::list_scheduled_tasks();
        if (!tasks) std::abort();
        listed += tasks->size();
    }
    if (scheduler::store_parse_count() != parses) state.SkipWithError("an unchanged file was parsed again");
    state.counters["tasks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ListUnchanged)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
