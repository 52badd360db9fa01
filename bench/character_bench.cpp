// list_characters_cmd runs on every sidebar refresh: the cost of serving 100 characters from the
// cache through the real command table, and its parts: the cached load (one metadata call and a
// copy of the list), the handler (load plus the 100 items) and the reply body.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "program/command_table.hpp"
#include "app/dispatch.hpp"
#include "character/character.hpp"

namespace {

// The initialiser of a function-local static runs once per process, so all four benchmarks share
// one store, and the repeated calls the library makes while settling an iteration count don't
// write it again.
void prepare_store() {
    static const bool ready = [] {
        char tmpl[] = "/tmp/vexalo-bench-XXXXXX";
        // mkdtemp fills in the X's in place and returns the same buffer; setenv copies the string,
        // so the array may go out of scope afterwards.
        const char* home = mkdtemp(tmpl);
        if (home == nullptr) std::abort();
        // Has to come before the save, so that a path taken from HOME leads to the fresh
        // directory.
        setenv("HOME", home, 1);
        std::vector<character::CharacterConfig> list{character::default_character()};
        // Starts at 1 because the default character is already in the list: 1 + 99 gives the 100
        // entries.
        for (int i = 1; i < 100; ++i) {
            character::CharacterConfig c;
            c.id = "character_" + std::to_string(i);
            c.name = "聊天对象 " + std::to_string(i);
            c.description = "一段不太长的描述，用来接近真实的数据量。";
            c.system_prompt = std::string(400, 'p');
            c.skill_ids = {"web_search", "file_reader"};
            c.sort_order = i;
            list.push_back(std::move(c));
        }
        // Stops the run rather than timing a list that was never stored.
        if (!character::save_character_store(list).ok()) std::abort();
        return true;
    }();
    (void)ready;
}

void BM_ListCharactersCached(benchmark::State& state) {
    prepare_store();
    const auto& table = program::command_table();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The callback adds to a local by reference, so the answer has to arrive before this
        // function returns.
        app::dispatch(table, app::Call{"list_characters_cmd", app::Json::object(), false,
                                       [&](app::Answer a) { bytes += a.body.size(); }});
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ListCharactersCached)->Unit(benchmark::kMicrosecond);

void BM_LoadCharacterStoreCached(benchmark::State& state) {
    prepare_store();
    for (auto _ : state) {
        // The list is destroyed at the end of each pass, so freeing it is part of the measured
        // time.
        auto list = character::load_character_store();
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_LoadCharacterStoreCached)->Unit(benchmark::kMicrosecond);

void BM_HandlerOnly(benchmark::State& state) {
    prepare_store();
    // Looked up outside the loop, which keeps the search by name out of the figure.
    const app::CommandRow* row = program::command_table().find("list_characters_cmd");
    app::Args args;
    for (auto _ : state) {
        auto r = row->handler(args);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_HandlerOnly)->Unit(benchmark::kMicrosecond);

void BM_ReplyBodyOnly(benchmark::State& state) {
    prepare_store();
    const app::CommandRow* row = program::command_table().find("list_characters_cmd");
    app::Args args;
    // Run once before timing; each pass then builds the body from this same result.
    auto r = row->handler(args);
    for (auto _ : state) {
        auto body = app::reply_body(r);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_ReplyBodyOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
