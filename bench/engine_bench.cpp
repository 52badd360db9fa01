// What the engine adds to a turn before the first model byte — the set-up (model configuration,
// global configuration, the system prompt of a character with 50 memory notes, one attachment) —
// and the chunk batcher's cost per streamed character.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/events.hpp"
#include "character/character.hpp"
#include "engine/events.hpp"
#include "engine/system_prompt.hpp"

namespace fs = std::filesystem;

namespace {

// Inputs shared by the set-up benchmark's runs. The paths point into the temporary home that
// fixture() creates.
struct Fixture {
    fs::path workspace;
    character::CharacterConfig character;
    std::vector<std::string> attachments;
};

// Creates missing parent folders first, since ofstream does not, and replaces a file that already
// exists. Binary mode writes the text byte for byte.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the home on the first call and returns the same object afterwards, so the chat and agent
// runs read identical files. A failure to make the home or save the characters aborts, as there
// would be nothing valid to measure.
const Fixture& fixture() {
    static const Fixture f = [] {
        char tmpl[] = "/tmp/vexalo-engine-bench-XXXXXX";
        const char* home = mkdtemp(tmpl);
        if (home == nullptr) std::abort();
        // Must come before the character calls below, so that they work in the temporary home.
        setenv("HOME", home, 1);
        Fixture out;
        out.character.id = "bench_character";
        out.character.name = "基准角色";
        out.character.use_persona_preset = true;
        out.character.persona_preset = "office_partner";
        out.character.skill_ids = {"data-analysis-engine"};
        if (!character::save_character_store({character::default_character(), out.character}).ok())
            std::abort();
        fs::path dir = character::characters_root() / out.character.id;
        std::string index = "# 记忆索引\n\n";
        // Each pass writes one note and its matching index line, so the index names exactly the 50
        // files on disk, note-0 to note-49.
        for (int i = 0; i < 50; ++i) {
            std::string slug = "note-" + std::to_string(i);
            write(dir / "memory" / (slug + ".md"), "# " + slug + "\n\n" + std::string(600, 'm') + "\n");
            index += "- " + slug + ": 用户偏好与长期习惯的摘要，第 " + std::to_string(i) + " 条。\n";
        }
        write(dir / "memory" / "index.md", index);
        write(dir / "soul.md", "# 个性\n\n" + std::string(1500, 's') + "\n");
        out.workspace = fs::path(home) / ".vexalo" / "work" / "workspace" / "bench-session";
        write(out.workspace / "notes.txt", std::string(8000, 'a'));
        out.attachments = {(out.workspace / "notes.txt").string()};
        return out;
    }();
    return f;
}

// The fixture and input are made before the loop, so writing files is not timed. Argument 0 runs
// the chat mode and 1 the agent mode.
void BM_PrepareChatRequestSetup(benchmark::State& state) {
    const Fixture& f = fixture();
    engine::ChatRequestSetupInput input{state.range(0) ? "agent" : "chat",
                                                       "bench-session",
                                                       f.workspace,
                                                       "偏好 习惯",
                                                       f.attachments,
                                                       f.character};
    std::size_t prompt = 0;
    for (auto _ : state) {
        auto setup = engine::prepare_chat_request_setup(input);
        if (!setup.ok()) {
            // Stops at the first failure, because setup holds no prompt to measure then.
            state.SkipWithError(setup.error().c_str());
            break;
        }
        // The input does not change between passes, so the size from the last one is reported.
        prompt = setup->system_prompt.size();
        benchmark::DoNotOptimize(setup);
    }
    state.counters["prompt_bytes"] = static_cast<double>(prompt);
}
BENCHMARK(BM_PrepareChatRequestSetup)->Arg(0)->Arg(1)->ArgName("agent")->Unit(benchmark::kMicrosecond);

// A fast stream of 4-character pieces, with no listener attached (the emit itself is the shell's).
void BM_ChunkBatcherPerCharacter(benchmark::State& state) {
    app::set_event_sink(nullptr);
    std::string pending;
    // pending and last live outside the loop because the batcher carries its state from one call
    // to the next through them.
    std::optional<engine::StreamClock::time_point> last;
    const std::string piece = state.range(0) ? "流式文本" : "abcd";
    // The real clock is read once and then moved on by hand, 200 microseconds a piece. The batcher
    // therefore sees a steady 5,000 pieces, or 20,000 characters, a second, however fast the loop
    // runs.
    auto now = engine::StreamClock::now();
    std::int64_t chars = 0;
    for (auto _ : state) {
        pending += piece;
        now += std::chrono::microseconds(200);
        engine::flush_pending_stream_chunk("bench", pending, last, false, now);
        // Counts characters, not bytes: both pieces have 4, though the Chinese one takes 12 bytes
        // in UTF-8.
        chars += 4;
    }
    state.SetItemsProcessed(chars);
    // A rate inverted is time per character, held in seconds: 1,000,000 characters in 0.005 s give
    // 5e-9, which is 5 ns.
    state.counters["ns_per_char"] = benchmark::Counter(
        static_cast<double>(chars), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChunkBatcherPerCharacter)->Arg(0)->Arg(1)->ArgName("cjk");

}  // namespace

BENCHMARK_MAIN();
