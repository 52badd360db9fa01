// Figures for the checks every shell command of a turn passes: the danger test and the allow-list
// match against a typical rule list, over a table of 10,000 command lines of the kind agents run
// (built deterministically from common command shapes, with compound lines, nested shells, quoted
// arguments and long paths mixed in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "shell_rules/shell_rules.hpp"

namespace {

// The table is built on the first call and kept for the life of the process, so the benchmarks all
// time the same 10,000 lines.
const std::vector<std::string>& command_lines() {
    static const std::vector<std::string> lines = [] {
        const char* shapes[] = {
            "ls -la {p}",
            "git status",
            "git diff --stat {p}",
            "git log --oneline -n 20",
            "cat {p}/README.md",
            "grep -rn \"TODO\" {p}",
            "find {p} -name '*.cpp' -maxdepth 3",
            "npm install",
            "npm run build && npm test",
            "python3 -m pytest -q {p}/tests",
            "cd {p} && make -j4",
            "rm -rf {p}/build",
            "mkdir -p {p}/out && cp -r {p}/src {p}/out/",
            "curl -s https://example.invalid/api?q=1 | jq .items",
            "bash -c 'echo hi && ls {p}'",
            "sudo apt-get install -y ripgrep",
            "docker ps -a --format '{{.Names}}'",
            "echo $(date +%s) > {p}/stamp",
            "tar -czf {p}.tar.gz {p}",
            "env FOO=bar node scripts/run.js --watch",
            "sed -n 1,80p {p}/main.cpp",
            "wc -l {p}/*.txt; du -sh {p}",
            "rm -rf -- {p}",
            "dd if=/dev/zero of={p}/blob bs=1M count=4",
        };
        // The path with a space goes in unquoted, so in a shape such as "ls -la {p}" it reads as
        // two shell words, and its Chinese part brings in bytes outside ASCII.
        const char* paths[] = {"./src",
                               "/tmp/work",
                               "~/projects/vexalo",
                               "build/output/release/x86_64",
                               "/Users/someone/Library/Application Support/维萨洛工作台",
                               "docs"};
        // A fixed seed with plain modulo gives the same table on every run and standard library,
        // which the library's distributions would not promise. Adding or removing a shape or path
        // changes which lines are drawn, so figures from before and after are not comparable.
        std::mt19937 rng(20261215);
        std::vector<std::string> out;
        out.reserve(10000);
        for (int i = 0; i < 10000; ++i) {
            std::string line = shapes[rng() % std::size(shapes)];
            // Each placeholder draws its own path, so the mkdir shape with its three can mix three
            // folders. The loop ends because no path contains the placeholder itself.
            for (std::size_t at; (at = line.find("{p}")) != std::string::npos;)
                line.replace(at, 3, paths[rng() % std::size(paths)]);
            out.push_back(std::move(line));
        }
        return out;
    }();
    return lines;
}

const std::vector<std::string>& rules() {
    // Normalising happens once, when the first line gets past the danger test; later calls return
    // the same list.
    static const std::vector<std::string> list = shell_rules::normalize_default_allowed_commands(
        {"ls",   "git status", "git diff *",  "git log",   "cat",
         "grep", "find",       "npm install", "npm run *", "python3 -m pytest*",
         "make", "mkdir",      "cp",          "sed -n *",  "wc",
         "du",   "tar",        "docker ps",   "echo",      "node scripts/*"});
    return list;
}

// What the approval check runs per command: the danger test, then the rules.
bool check(const std::string& line) {
    // The danger test goes first so that no rule can allow a line it flags; such a line also skips
    // the rule scan.
    if (shell_rules::is_dangerous_run_command_with_depth(line, 0)) return false;
    // The scan stops at the first matching rule, so a line that no rule matches costs the most:
    // one comparison for each rule.
    for (const std::string& rule : rules())
        if (shell_rules::command_matches_rule(line, rule)) return true;
    return false;
}

void BM_DangerAndRulesOverTable(benchmark::State& state) {
    // Fetched before the loop so that building the table is not timed.
    const auto& lines = command_lines();
    std::size_t allowed = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) allowed += check(line) ? 1 : 0;
        benchmark::DoNotOptimize(allowed);
    }
    // Counts command lines, not passes, so the reported rate is lines per second: 3 iterations
    // count as 30,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DangerAndRulesOverTable)->Unit(benchmark::kMillisecond);

// Runs the same table without the rules, so the gap to the benchmark above is roughly what rule
// matching costs.
void BM_DangerTestOnly(benchmark::State& state) {
    const auto& lines = command_lines();
    for (auto _ : state) {
        std::size_t dangerous = 0;
        for (const std::string& line : lines)
            dangerous += shell_rules::is_dangerous_run_command_with_depth(line, 0);
        benchmark::DoNotOptimize(dangerous);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DangerTestOnly)->Unit(benchmark::kMillisecond);

// The median and the 99th percentile of one command line's check, each line timed on its own.
void BM_PerLineMedian(benchmark::State& state) {
    const auto& lines = command_lines();
    std::vector<double> ns;
    ns.reserve(lines.size());
    for (auto _ : state) {
        // Each pass starts afresh, so the percentiles describe the last pass alone, while the
        // reported time covers all five.
        ns.clear();
        for (const std::string& line : lines) {
            // Each sample also holds the cost of reading the clock, which weighs most on the
            // cheapest lines.
            auto t0 = std::chrono::steady_clock::now();
            bool ok = check(line);
            auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(ok);
            ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
    }
    std::sort(ns.begin(), ns.end());
    // Indexes into the sorted samples: with 10,000 of them the median is element 5000 and the 99th
    // percentile element 9900.
    state.counters["median_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}
BENCHMARK(BM_PerLineMedian)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
