// Figures for the settings stores: the cached reads every model call makes, a cold read, and an
// atomic save. Runs against a private temporary home.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "program/command_table.hpp"
#include "home/home.hpp"
#include "app/dispatch.hpp"
#include "config/settings.hpp"
#include "config/stores.hpp"
#include "config/unified.hpp"

namespace fs = std::filesystem;

namespace {

void setup_home() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/vexalo-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    setenv("HOME", dir, 1);
    setenv("VEXALO_MASTER_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 1);
    // A realistic store and configuration: a few providers and the default configuration with six pets.
    for (int i = 0; i < 4; ++i) {
        auto r = config::settings::add_provider(
            "Provider " + std::to_string(i), "key", config::types::ApiProtocol::OpenAI,
            "https://example.invalid/v1", config::settings::models_from_names({"a", "b", "c"}), {});
        (void)r;
    }
    config::unified::VexaloConfig c;
    c.general.default_allowed_commands = {"ls", "git status", "git diff *"};
    (void)config::unified::save_global_config(c);
}

void touch(const fs::path& p) {
    static int tick = 0;
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::milliseconds(++tick));
}

void BM_LoadConfigCached(benchmark::State& state) {
    setup_home();
    config::unified::load_config();
    for (auto _ : state) benchmark::DoNotOptimize(config::unified::load_config());
}
BENCHMARK(BM_LoadConfigCached);

void BM_LoadSharedConfigCached(benchmark::State& state) {
    setup_home();
    config::unified::load_shared_config();
    for (auto _ : state) benchmark::DoNotOptimize(config::unified::load_shared_config());
}
BENCHMARK(BM_LoadSharedConfigCached);

// The settings page's read, through the command table with the reply body written, as dispatch
// answers it; the reply must be the whole configuration every time.
void BM_GetGlobalConfigCached(benchmark::State& state) {
    setup_home();
    const app::CommandTable& table = program::command_table();
    std::size_t bytes = 0;
    for (auto _ : state) {
        app::Answer answer;
        app::dispatch(table, app::Call{"get_global_config", app::Json::object(), false,
                                       [&](app::Answer a) { answer = std::move(a); }});
        if (!answer.resolved || answer.body.size() < 1000) state.SkipWithError(answer.body.c_str());
        bytes = answer.body.size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetGlobalConfigCached);

// The floor of every cached read: the one stat() of config.toml that tells whether another process
// changed it.
void BM_StatConfigFileFloor(benchmark::State& state) {
    setup_home();
    const std::string path = config::unified::global_config_path().string();
    struct stat st {};
    for (auto _ : state) {
        if (::stat(path.c_str(), &st) != 0) state.SkipWithError("config.toml is missing");
        benchmark::DoNotOptimize(st.st_mtime);
    }
}
BENCHMARK(BM_StatConfigFileFloor);

// The floor of the cached read as the command answers it: the stat() and a copy of a reply of the
// same bytes.
void BM_GetGlobalConfigCachedFloor(benchmark::State& state) {
    setup_home();
    std::string reply;
    app::dispatch(program::command_table(), app::Call{"get_global_config", app::Json::object(), false,
                                                      [&](app::Answer a) { reply = std::move(a.body); }});
    const std::string path = config::unified::global_config_path().string();
    struct stat st {};
    for (auto _ : state) {
        if (::stat(path.c_str(), &st) != 0) state.SkipWithError("config.toml is missing");
        std::string copy = reply;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_GetGlobalConfigCachedFloor);

void BM_LoadConfigCold(benchmark::State& state) {
    setup_home();
    fs::path path = config::unified::global_config_path();
    for (auto _ : state) {
        state.PauseTiming();
        touch(path);
        state.ResumeTiming();
        benchmark::DoNotOptimize(config::unified::load_config());
    }
}
BENCHMARK(BM_LoadConfigCold);

void BM_ProviderStoreCached(benchmark::State& state) {
    setup_home();
    (void)config::settings::load_provider_store();
    for (auto _ : state) benchmark::DoNotOptimize(config::settings::load_provider_store());
}
BENCHMARK(BM_ProviderStoreCached);

void BM_ActiveConfigCached(benchmark::State& state) {
    setup_home();
    (void)config::settings::load_active_config();
    for (auto _ : state) benchmark::DoNotOptimize(config::settings::load_active_config());
}
BENCHMARK(BM_ActiveConfigCached);

void BM_ProviderStoreCold(benchmark::State& state) {
    setup_home();
    fs::path path = config::settings::provider_store_path();
    for (auto _ : state) {
        state.PauseTiming();
        touch(path);
        state.ResumeTiming();
        benchmark::DoNotOptimize(config::settings::load_provider_store());
    }
}
BENCHMARK(BM_ProviderStoreCold);

void BM_AtomicWrite(benchmark::State& state) {
    setup_home();
    fs::path path = home::get_settings_dir() / "bench.toml";
    std::string text(4096, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(config::settings::atomic_write(path, text));
}
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMicrosecond);

void BM_SaveGlobalConfig(benchmark::State& state) {
    setup_home();
    auto c = config::unified::load_config();
    for (auto _ : state) benchmark::DoNotOptimize(config::unified::save_global_config(c));
}
BENCHMARK(BM_SaveGlobalConfig)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
