// Statistics database figures on a generated heavy-user database: the 30-day usage summary over a
// million usage events (mostly outside and all inside the window, with COUNT(*) as the floor), recording
// priced events, and the application-event listing at its limit. Also prints the query plans, to show the
// period filter and the listings use their indexes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program/command_table.hpp"
#include "app/dispatch.hpp"
#include "stats/internal.hpp"
#include "stats/stat.hpp"

namespace fs = std::filesystem;

namespace {

// Temporary directory that main() creates, exports as HOME and deletes once the benchmarks are
// done.
fs::path g_home;

// Ends the process with exit code 1 on failure, because figures taken from a half-built database
// would mean nothing.
void must(const util::Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
        std::exit(1);
    }
}

// The SQL text doubles as the error label, so a failing statement is printed in full.
void exec(const std::string& sql) {
    must(stats::with_conn([&](util::sqlite::Connection& c) { return c.exec(sql); }), sql.c_str());
}

// `rows` usage events spread evenly over `span_days` days ending now, over 40 model groups.
void fill_usage(long rows, int span_days) {
    // The benchmark fills the same database once per span, so the old rows go first. Otherwise the
    // second fill would add its million to the first under the same event ids.
    exec("DELETE FROM usage_events");
    // Read once, so that every row is dated back from the same instant.
    std::string now = std::to_string(std::time(nullptr));
    // Row i lies i * span_days * 86400 / rows seconds before now, in integer arithmetic. For
    // 1,000,000 rows over 1095 days the step is 94.608 seconds: row 1 is 94 seconds old and the
    // last exactly 1095 days. Multiplying before dividing keeps the fraction from being lost at
    // each row. i % 4 and i % 10 give 20 provider and model pairs, and the two currencies make
    // them 40 groups. One transaction spares a commit per row.
    exec(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO usage_events (event_id, created_at, source, status, provider_name, protocol, "
        "model_id, "
        "prompt_tokens, completion_tokens, total_tokens, currency, prompt_cost, completion_cost, total_cost) "
        "SELECT 'ev' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', " +
        now + " - (i * " + std::to_string(span_days) + " * 86400 / " + std::to_string(rows) +
        "), 'unixepoch'), 'chat_assistant_stream', 'success', 'p' || (i % 4), 'openai', 'model-' || (i % "
        "10), "
        "1000 + i % 500, 200 + i % 100, 1200 + i % 500 + i % 100, CASE WHEN i % 3 = 0 THEN 'USD' ELSE 'CNY' "
        "END, "
        "0.001, 0.002, 0.003 FROM n; COMMIT;");
}

void print_plan(const std::string& sql) {
    auto s = stats::with_conn([&](util::sqlite::Connection& c) -> util::Status {
        // SQLite only plans the statement here and does not run it. Column 3 of a plan row is the
        // readable detail, after the id, the parent and an unused column.
        auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
        if (!st) return st.take_error();
        std::printf("plan: %s\n", sql.c_str());
        while (*st->step()) std::printf("    %s\n", st->column_text(3).value_or("").c_str());
        return {};
    });
    must(s, "plan");
}

// The steady clock keeps wall-clock adjustments out of the measured times.
double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The floor: a plain COUNT(*) over the whole table.
double count_all_ms() {
    // The time covers obtaining the connection and preparing the statement as well as the count
    // itself.
    auto start = std::chrono::steady_clock::now();
    must(stats::with_conn([](util::sqlite::Connection& c) -> util::Status {
             auto s = c.prepare("SELECT COUNT(*) FROM usage_events");
             if (!s) return s.take_error();
             (void)s->step();
             return {};
         }),
         "count");
    return ms_since(start);
}

// Counts the events from `start` to `end`, both ends included. The bounds are compared as text,
// which follows time order because fill_usage() writes fixed-width timestamps with one constant
// offset.
std::uint64_t rows_between(const std::string& start, const std::string& end) {
    std::uint64_t n = 0;
    must(stats::with_conn([&](util::sqlite::Connection& c) -> util::Status {
             auto s =
                 c.prepare("SELECT COUNT(*) FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2");
             if (!s) return s.take_error();
             (void)s->bind_text(1, start);
             (void)s->bind_text(2, end);
             (void)s->step();
             n = static_cast<std::uint64_t>(s->column_int64(0));
             return {};
         }),
         "count in window");
    return n;
}

// Takes a copy because it sorts. Seven samples give index 3, the fourth smallest; an even count
// gives the upper of the two middle values, and no samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// 1M events over 1095 days (about 27k in the window) and over 29 days (all in the window).
void BM_UsageSummary30Days(benchmark::State& state) {
    // The argument is the span in days. Filling happens before the timed loop, so it does not
    // count towards the result.
    fill_usage(1000000, static_cast<int>(state.range(0)));
    std::vector<double> took, floor;
    std::uint64_t in_window = 0;
    for (auto _ : state) {
        // Each pass is also timed by hand, since the median, minimum and maximum below need the
        // single samples.
        auto start = std::chrono::steady_clock::now();
        auto r = stats::get_usage_summary(30, 20);
        took.push_back(ms_since(start));
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        // The check and the floor run with the timer paused, so the library's own time covers the
        // summary alone. The recount uses the bounds the summary returned, so a clock that moves
        // on between the two queries cannot make them differ.
        state.PauseTiming();
        // The summary must have counted every event of its window.
        in_window = rows_between(r->start_at, r->end_at);
        if (r->total_events != in_window) state.SkipWithError("the summary missed events of its window");
        floor.push_back(count_all_ms());
        state.ResumeTiming();
    }
    state.counters["events_in_window"] = static_cast<double>(in_window);
    state.counters["median_ms"] = median(took);
    // Dereferencing needs at least one sample, which the fixed iteration count at registration
    // provides.
    state.counters["min_ms"] = *std::min_element(took.begin(), took.end());
    state.counters["max_ms"] = *std::max_element(took.begin(), took.end());
    state.counters["count_star_ms"] = median(floor);
    // How many times the cost of a bare count the summary takes: 60 ms against 20 ms would give 3.
    state.counters["ratio_to_count_star"] = median(took) / median(floor);
    state.SetLabel("1M events over " + std::to_string(state.range(0)) + " days");
}

void BM_RecordUsageEventPriced(benchmark::State& state) {
    stats::UpsertPricingRuleInput rule;
    // The rule says `gpt-4o` and the events say `GPT-4o`, so they are priced only if the store
    // treats both spellings as one model. At 3 and 6 per million, 1234 and 321 tokens then cost
    // 0.003702 + 0.001926 = 0.005628.
    rule.model_id = "gpt-4o";
    rule.prompt_price_per_million = 3;
    rule.completion_price_per_million = 6;
    if (auto r = stats::upsert_pricing_rule(rule); !r) state.SkipWithError(r.error().c_str());
    for (auto _ : state) {
        // Built anew in each pass because the call consumes it, so filling in its strings is part
        // of the measured time.
        stats::UsageEventInput e;
        e.source = "chat_assistant_stream";
        e.status = "success";
        e.session_id = "session-1";
        e.provider_name = "Provider";
        e.protocol = "openai";
        e.model_id = "GPT-4o";
        e.base_url = "https://api.example.com/v1";
        e.prompt_tokens = 1234;
        e.completion_tokens = 321;
        auto s = stats::record_usage_event(std::move(e));
        if (!s) state.SkipWithError(s.error().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ListAppEventsAtLimit(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count; the
    // DELETE keeps the table at 200,000 rows each time. Rows are one second apart and every fifth
    // is an error, 40,000 in all.
    exec(
        "DELETE FROM app_events; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
        "i < "
        "200000) INSERT INTO app_events (created_at, level, category, source, message, detail) "
        "SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch'), "
        "CASE WHEN i % 5 = 0 THEN 'error' ELSE 'info' END, 'cat' || (i % 7), 'src', 'message ' || i, "
        "'detail text of some length ' || i FROM n; COMMIT;");
    const app::CommandTable& table = program::command_table();
    for (auto _ : state) {
        app::Answer answer;
        // The 5000 asked for exceeds the 1000 rows named in the label, so that label relies on the
        // listing capping the request.
        app::Call call{"list_app_events_cmd", app::Json{{"limit", 5000}}, false,
                       [&](app::Answer a) { answer = std::move(a); }};
        // The answer is read as soon as dispatch() returns, so the row has to be a synchronous
        // one. An async row would answer later from a worker, through a reference to a local that
        // may be gone.
        app::dispatch(table, std::move(call));
        if (!answer.resolved) state.SkipWithError(answer.body.c_str());
        benchmark::DoNotOptimize(answer);
    }
    state.SetLabel("1000 of 200k rows, through the command table");
}

}  // namespace

// A fixed seven iterations means the million rows are generated once per span.
BENCHMARK(BM_UsageSummary30Days)->Arg(1095)->Arg(29)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_RecordUsageEventPriced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListAppEventsAtLimit)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // TMPDIR=/dev/shm separates the CPU cost from the disk's.
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() overwrites the trailing X characters in place, so
    // it needs this writable string.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vexalo-bench-XXXXXX";
    g_home = mkdtemp(tmpl.data());
    // Must come before the store is opened, so that paths resolved from HOME fall inside the
    // temporary directory.
    setenv("HOME", g_home.c_str(), 1);
    must(stats::ensure_stat_store(), "open");

    std::string period =
        "created_at >= '2025-01-01T00:00:00+00:00' AND created_at <= '2025-02-01T00:00:00+00:00'";
    print_plan("SELECT COUNT(*), SUM(total_tokens), SUM(total_cost) FROM usage_events WHERE " + period);
    print_plan(
        "SELECT provider_name, protocol, model_id, currency, COUNT(*), SUM(total_tokens) AS t FROM "
        "usage_events "
        "WHERE " +
        period + " GROUP BY provider_name, protocol, model_id, currency ORDER BY t DESC LIMIT 20");
    print_plan("SELECT id FROM app_events ORDER BY created_at DESC LIMIT 1000");
    // A temporary B-tree for ORDER BY in this plan would mean that the matching rows are sorted
    // instead of being read in index order.
    print_plan("SELECT id FROM app_events WHERE level = 'error' ORDER BY created_at DESC LIMIT 1000");
    print_plan(
        "SELECT prompt_price_per_million FROM pricing_rules WHERE model_id = 'm' AND "
        "(provider_name = 'p' OR provider_name = '') AND (protocol = 'x' OR protocol = '')");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The connection is given up before the directory holding its files is removed.
    stats::release_runtime_connection();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing at exit.
    fs::remove_all(g_home, ec);
    return 0;
}
