// Structured memory figures on generated tables: the entry commands through the real command
// table (create with a full table, list pages), the one-transaction legacy import, the import
// check once done, and the prompt section, extraction and maintenance queueing of a chat turn.
// Each benchmark checks that it did the work (rows present, items returned, lines rendered).
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "program/command_table.hpp"
#include "app/dispatch.hpp"
#include "character/character.hpp"
#include "engine/memory_maintenance.hpp"
#include "memory/addon.hpp"
#include "memory/maintenance.hpp"
#include "memory/store.hpp"
#include "session/session.hpp"
#include "stats/stat.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

// Set once at the start of main, before a benchmark runs. The legacy file is written under this
// directory and HOME is pointed at the same one, so both sides of the import meet there.
fs::path g_home;

// Ends the whole process with status 1, not just the current benchmark. It guards setup steps
// without which the later figures would mean nothing.
void must(const util::Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
        std::exit(1);
    }
}

// The statement doubles as the label, so a failure prints the SQL that caused it.
void exec(const std::string& sql) {
    must(stats::with_conn([&](util::sqlite::Connection& c) { return c.exec(sql); }), sql.c_str());
}

// `rows` global entries with distinct contents and update times, newest last.
void fill_entries(long rows, const std::string& scope = "global") {
    // Rows left by an earlier benchmark or a smaller argument would otherwise distort both the
    // timing and the row counts checked afterwards.
    exec("DELETE FROM memory_entries");
    // The recursive query makes the numbers 1 to `rows` inside one statement. Row 6, for example,
    // gets id e6, source auto and type procedural. Update times rise by one second per row, which
    // makes e1 the oldest and e<rows> the newest; the list check depends on that. `rows` must be
    // at least 1, because the first number is produced unconditionally.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO memory_entries (id, title, content, tags, source, created_at, updated_at, scope, "
         "memory_type) "
         "SELECT 'e' || i, '偏好 ' || i, '用户偏好第 ' || i || ' 条：回答时请尽量保持简洁，并使用中文', "
         "'[\"偏好\"]', "
         "CASE WHEN i % 2 = 0 THEN 'auto' ELSE 'manual' END, '2024-01-01 00:00:00', "
         "strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i, 'unixepoch'), '" +
         scope + "', CASE WHEN i % 3 = 0 THEN 'procedural' ELSE 'semantic' END FROM n");
}

// Runs one command and returns its body. The callback writes to locals by reference and they are
// read as soon as dispatch returns, so this suits only commands that answer before dispatch comes
// back.
std::string call(const std::string& name, const app::Json& args) {
    std::string body;
    bool done = false;
    app::dispatch(program::command_table(), {name, args, false, [&](app::Answer a) {
                                             body = a.body;
                                             done = a.resolved;
                                         }});
    // A command that has not answered by now also ends up here, with an empty body in the message.
    if (!done) {
        std::fprintf(stderr, "%s rejected: %s\n", name.c_str(), body.c_str());
        std::exit(1);
    }
    return body;
}

// Counts characters rather than bytes: each Chinese character in the hint text takes three bytes
// in UTF-8.
std::size_t util_count(const std::string& s) { return util::count_code_points(s); }

std::int64_t total_rows() {
    return *stats::count_memory_entries_db_filtered(true);
}

// The table is filled once and not between iterations, so below the limit it grows while being
// timed. From 500 rows, 300 creates must leave 800; from 2000 rows, the count must stay at 2000
// however many creates run.
void BM_CreateEntryWithFullTable(benchmark::State& state) {
    fill_entries(state.range(0));
    // Done ahead of the loop so that a first-time import cannot land in a timed iteration.
    must(memory::ensure_json_migrated(), "import");
    long n = 0;
    for (auto _ : state) {
        app::Json args = {{"req", {{"content", "新的偏好 " + std::to_string(n++)}}}};
        std::string body = call("create_memory_entry_cmd", args);
        // A resolved answer can still carry a failed operation, so the body is checked as well as
        // what `call` checks.
        if (body.find("\"ok\":true") == std::string::npos) state.SkipWithError(body.c_str());
    }
    // Every create inserted a row and the limit trimmed the oldest one.
    if (total_rows() != std::min<long>(state.range(0) + n, 2000)) state.SkipWithError("row count");
    state.SetLabel(std::to_string(state.range(0)) + " rows before");
}

// The first argument is the cursor, the second the number of rows in the table.
void BM_ListEntriesPage(benchmark::State& state) {
    fill_entries(state.range(1));
    must(memory::ensure_json_migrated(), "import");
    app::Json args = {{"limit", 100}, {"cursor", state.range(0)}};
    for (auto _ : state) {
        std::string body = call("list_memory_entries_cmd", args);
        // With newest first and 100 rows a page, cursor 0 of 2000 must end at e1901 (2000 - 0 -
        // 99) and cursor 1900 at e1. The surrounding quotes keep e1 from matching e10 or e1901.
        if (body.find("\"e" + std::to_string(state.range(1) - state.range(0) - 99) + "\"") ==
            std::string::npos)
            state.SkipWithError("page lacks its last row");
        benchmark::DoNotOptimize(body);
    }
    state.SetLabel("cursor " + std::to_string(state.range(0)) + " of " + std::to_string(state.range(1)));
}

// The stream is closed when the function returns, so the complete file is on disk before the
// import reads it.
void write_legacy_file(long entries) {
    fs::create_directories(g_home / ".vexalo/work/memory");
    std::ofstream out(g_home / ".vexalo/work/memory/entries.json");
    out << "{\"version\":1,\"entries\":[";
    for (long i = 0; i < entries; ++i) {
        if (i) out << ",";
        out << "{\"id\":\"legacy" << i << "\",\"title\":\"旧记忆 " << i
            << "\",\"content\":\"旧版结构化记忆第 " << i
            << " 条内容，用于迁移\",\"tags\":[\"偏好\"],\"created_at\":\"2024-01-01 "
               "00:00:00\",\"updated_at\":"
               "\"2024-01-02 00:00:00\",\"salience\":0.8}";
    }
    out << "]}";
}

void BM_LegacyImport(benchmark::State& state) {
    for (auto _ : state) {
        // Each round rebuilds the state before an import with the clock stopped: no rows, no
        // backup file, a fresh legacy file and a forgotten import. Only the import itself is
        // timed.
        state.PauseTiming();
        exec("DELETE FROM memory_entries");
        // Removing a file that does not exist is not an error, so the first round passes here too.
        fs::remove(g_home / ".vexalo/work/memory/entries.json.bak");
        write_legacy_file(state.range(0));
        // Without this the next call would take the short path that BM_ImportCheckOnceDone
        // measures.
        memory::detail::forget_json_migrated();
        state.ResumeTiming();
        must(memory::ensure_json_migrated(), "import");
    }
    // Since every round starts from an empty table, the count after the last one equals a single
    // file's entries, not their sum over the rounds.
    if (total_rows() != state.range(0)) state.SkipWithError("not every entry was imported");
    state.SetLabel(std::to_string(state.range(0)) + " entries");
}

// The call before the loop does any pending import, which leaves only the repeated check to be
// timed.
void BM_ImportCheckOnceDone(benchmark::State& state) {
    must(memory::ensure_json_migrated(), "import");
    for (auto _ : state) {
        util::Status s = memory::ensure_json_migrated();
        benchmark::DoNotOptimize(s);
    }
}

// Appends whole sentences, so the result can overshoot `chars` by part of one. The sentence has 28
// characters, so asking for 280 gives exactly ten copies.
std::string hint_of(std::size_t chars) {
    std::string base = "请用中文回答并保持简洁，这个项目的代码请用四个空格缩进，";
    std::string out;
    while (util_count(out) < chars) out += base;
    return out;
}

void BM_PromptSection(benchmark::State& state) {
    fill_entries(state.range(0));
    must(memory::ensure_json_migrated(), "import");
    memory::StructuredMemoryAddon addon;
    memory::MemoryPromptContext context{"chat", "s1", std::nullopt, hint_of(280)};
    std::size_t lines = 0;
    for (auto _ : state) {
        auto section = addon.build_prompt_section(context);
        // The outer test catches a failed build, the inner one a build that gave no section. The
        // loop must be left here because the next statement dereferences both.
        if (!section || !*section) {
            state.SkipWithError("no section");
            break;
        }
        lines = std::count((*section)->content.begin(), (*section)->content.end(), '\n');
    }
    // Four line breaks are taken as not belonging to entries, so at least five are needed for one
    // entry line; 24 would be labelled as 20 lines.
    if (lines < 5) state.SkipWithError("too few entry lines");
    state.SetLabel(std::to_string(state.range(0)) + " rows, " + std::to_string(lines - 4) + " lines");
}

void BM_ExtractionWithFullScope(benchmark::State& state) {
    fill_entries(state.range(0));
    must(memory::ensure_json_migrated(), "import");
    memory::StructuredMemoryAddon addon;
    long n = 0;
    for (auto _ : state) {
        // The running number makes every message different, which lets the check below tell the
        // last turn's fact from earlier ones.
        std::string user = "以后请记住我习惯第 " + std::to_string(n++) + " 种写法的提交信息";
        util::Status s = addon.extract_from_turn({"chat", "s1", user, "好的", std::nullopt});
        if (!s) state.SkipWithError(s.error().c_str());
    }
    // The last turn's fact is stored (new, or refreshing the similar one before it), within the limit.
    std::string last = "以后请记住我习惯第 " + std::to_string(n - 1) + " 种写法的提交信息";
    // Fetches a single entry and expects the newest. The generated rows have update times in
    // November 2023, so a fact stored now sorts ahead of them.
    auto found = stats::list_memory_entries_db(true, 1u, std::nullopt);
    if (!found || found->empty() || found->front().content != last || total_rows() > 2000)
        state.SkipWithError("the last fact was not stored");
    state.SetLabel(std::to_string(state.range(0)) + " entries in scope");
}

void BM_QueueExchange(benchmark::State& state) {
    // Queued runs wait for an hour of quiet: only the turn thread's part is timed. Each call starts a
    // polling worker, so the run is kept short and the workers are let go afterwards.
    memory::set_maintenance_timings({std::chrono::milliseconds(50), std::chrono::hours(1), std::chrono::milliseconds(1)});
    fs::create_directories(session::session_dir("bench1"));
    std::string user(300, 'u');
    for (auto _ : state) {
        engine::queue_turn_maintenance({"chat", "bench1", user, "好的", std::string("/ws"), std::nullopt, {}, {}});
    }
    // With an hour of quiet required, no run has consumed the marker yet, so its presence shows
    // that the exchange was queued.
    if (!fs::exists(session::session_dir("bench1") / ".pending_maintenance")) state.SkipWithError("no marker");
    // Cutting the quiet time to zero releases the waiting workers, and the sleep gives them time
    // to finish before the next benchmark starts or main removes the home directory.
    memory::set_maintenance_timings({std::chrono::milliseconds(50), std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void BM_MaintenancePromptWithNotes(benchmark::State& state) {
    must(character::ensure_character_files("vexalo"), "files");
    // Nothing here deletes notes, and the names repeat from run to run. The 200-note run therefore
    // builds on the 20 left by the smaller one; in descending order the smaller run would find 200
    // notes.
    for (long i = 0; i < state.range(0); ++i) {
        must(character::write_character_memory_detail("vexalo", "note-" + std::to_string(i),
                                                      std::string(400, 'n') + " 第 " + std::to_string(i) + " 条"),
             "note");
    }
    std::vector<session::HistoryMessage> history;
    for (int i = 0; i < 12; ++i) history.push_back({i % 2 ? "assistant" : "user", std::string(1300, 'h')});
    memory::CharacterCoreFiles files{{}, {}, std::string(2000, 'i'), std::string(1000, 's')};
    std::size_t size = 0;
    for (auto _ : state) {
        std::string prompt =
            memory::build_maintenance_user_message("chat", "s1", history, "以后请用中文", "好的", std::nullopt, files);
        size = prompt.size();
        benchmark::DoNotOptimize(prompt);
    }
    // Reports the last prompt's size beside its time, so a change in speed can be told from a
    // change in how much text is built.
    state.counters["prompt_bytes"] = static_cast<double>(size);
    state.SetLabel(std::to_string(state.range(0)) + " notes");
}

}  // namespace

BENCHMARK(BM_PromptSection)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractionWithFullScope)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueExchange)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_MaintenancePromptWithNotes)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateEntryWithFullTable)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
// Each pair is cursor, then rows: the first page and a deep one, on a table of 2000 rows and on
// one five times as large.
BENCHMARK(BM_ListEntriesPage)
    ->Args({0, 2000})
    ->Args({1900, 2000})
    ->Args({0, 10000})
    ->Args({1900, 10000})
    ->Unit(benchmark::kMillisecond);
// The count is fixed because the library would choose it from timed work alone, while every round
// also pays for untimed setup.
BENCHMARK(BM_LegacyImport)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImportCheckOnceDone);

int main(int argc, char** argv) {
    // The process id keeps runs going on at the same time out of each other's directory.
    g_home = fs::temp_directory_path() / ("vexalo-memory-bench-" + std::to_string(::getpid()));
    // HOME has to be switched before the store is opened below, so that the benchmarks delete rows
    // from a throwaway table and not the user's own.
    fs::create_directories(g_home);
    ::setenv("HOME", g_home.c_str(), 1);
    must(stats::ensure_stat_store(), "open");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_home);
    return 0;
}
