// Hot paths of the tools: a policy check from the cache, read_file, a large listing and a trivial
// shell command from call to result, confined and not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "file_manager/file_manager.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

// Builds the shared directory tree on first use and returns the same path afterwards. HOME is set
// before the roots are added, so that settings resolved from it stay in the temporary tree.
fs::path bench_home() {
    static fs::path home = [] {
        char tmpl[] = "/tmp/vexalo-tools-bench-XXXXXX";
        fs::path h = ::mkdtemp(tmpl);
        setenv("HOME", h.c_str(), 1);
        for (int i = 0; i < 50; ++i) {
            fs::create_directories(h / ("root" + std::to_string(i)) / "sub");
            (void)file_manager::add_default_allowed_root((h / ("root" + std::to_string(i))).string());
        }
        // The temporary stream closes at the end of the statement, so all 1,048,576 bytes are
        // written before a benchmark reads them.
        std::ofstream(h / "root49" / "one-mb.txt") << std::string(1 << 20, 'a');
        fs::create_directories(h / "root48" / "many");
        for (int i = 0; i < 10000; ++i) std::ofstream(h / "root48" / "many" / ("f" + std::to_string(i) + ".txt")) << "x";
        return h;
    }();
    return home;
}

void BM_PolicyCheckCached(benchmark::State& state) {
    // `file.txt` is never created, so the check concerns a missing file in an existing folder. The
    // call before the loop fills the cache, which keeps the first, slower check out of the
    // figures.
    fs::path p = bench_home() / "root49" / "sub" / "file.txt";
    (void)file_manager::check_path_access(p);
    for (auto _ : state) benchmark::DoNotOptimize(file_manager::check_path_access(p));
}
BENCHMARK(BM_PolicyCheckCached)->Unit(benchmark::kMicrosecond);

void BM_ReadFile1MB(benchmark::State& state) {
    // The path goes into the JSON unescaped, which works because it holds no quotes or
    // backslashes.
    std::string args = R"({"path":")" + (bench_home() / "root49" / "one-mb.txt").string() + "\"}";
    for (auto _ : state) benchmark::DoNotOptimize(tools::execute_tool("read_file", args));
}
BENCHMARK(BM_ReadFile1MB)->Unit(benchmark::kMillisecond);

void BM_ListDirectory10k(benchmark::State& state) {
    std::string folder = (bench_home() / "root48" / "many").string();
    for (auto _ : state) benchmark::DoNotOptimize(file_manager::list_directory(folder));
}
BENCHMARK(BM_ListDirectory10k)->Unit(benchmark::kMillisecond);

// `true` from call to result in an authorised folder, confined under bubblewrap (the default) or
// with confinement switched off; the counter shows every run succeeded.
void run_true(benchmark::State& state, bool confined) {
    std::string args = R"({"command":"true","working_directory":")" + (bench_home() / "root0").string() + "\"}";
    // Clearing the variable matters even for the default case, as the calling environment may have
    // set it.
    if (confined) unsetenv("VEXALO_TEST_NO_COMMAND_CONFINEMENT");
    else setenv("VEXALO_TEST_NO_COMMAND_CONFINEMENT", "1", 1);
    std::int64_t ok = 0;
    for (auto _ : state) ok += tools::execute_tool("run_command", args).success ? 1 : 0;
    // Cleared again so that the setting does not leak into later benchmarks.
    unsetenv("VEXALO_TEST_NO_COMMAND_CONFINEMENT");
    state.counters["succeeded"] = static_cast<double>(ok);
    // A command that fails early could look fast, so a single failure marks the whole result as an
    // error.
    if (ok != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a run of `true` failed");
}
void BM_RunCommandTrue(benchmark::State& state) { run_true(state, true); }
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMillisecond);
void BM_RunCommandTrueUnconfined(benchmark::State& state) { run_true(state, false); }
BENCHMARK(BM_RunCommandTrueUnconfined)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
