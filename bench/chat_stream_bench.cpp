// The streamed turn against a loopback SSE provider: a 20-round agent turn whose tool (the plan
// list) runs inside the engine, so the time per round is the engine's own cost plus one loopback
// model round; and ten turns at once against a provider that takes 50 ms per answer, against one
// such turn alone (the floor: turns that share nothing would take as long as one). Every figure
// checks the rounds the provider saw.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "config/stores.hpp"
#include "engine/engine.hpp"
#include "loopback_http.hpp"

namespace {

std::string sse(const nlohmann::json& j) {
    return "data: " + j.dump() + "\n\n";
}

// Answers every request: a write_todos call until the conversation holds `rounds` tool messages,
// then a short text. A request without tools is the turn's summary of its long history (a long
// turn asks for one once its messages pass the summarising limit); it is answered the same way,
// which gives no summary text, so the turn goes on unshortened, and is counted apart from the
// turn's rounds.
class LoopbackProvider {
  public:
    LoopbackProvider(int rounds, std::chrono::milliseconds delay) : rounds_(rounds), delay_(delay) {}
    int port() const { return server_.port(); }
    // Turn rounds answered so far, and summary requests.
    long requests() const { return requests_.load(); }
    long summaries() const { return summaries_.load(); }

  private:
    void answer(int c) {
        auto body = nlohmann::json::parse(bench_loopback::request_body(bench_loopback::read_request(c)),
                                          nullptr, false);
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        if (body.is_object() && !body.contains("tools")) {
            summaries_.fetch_add(1);
        } else {
            requests_.fetch_add(1);
        }
        int tools = 0;
        if (body.is_object())
            for (const auto& m : body["messages"]) tools += m.value("role", "") == "tool";
        if (tools < rounds_) {
            nlohmann::json frag = {
                {"index", 0},
                {"id", "c" + std::to_string(tools)},
                {"function",
                 {{"name", "write_todos"},
                  {"arguments",
                   nlohmann::json{
                       {"todos",
                        {{{"id", std::to_string(tools)}, {"content", "步骤"}, {"status", "in_progress"}}}}}
                       .dump()}}}};
            out += sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {frag}}}}}}}});
        } else {
            out += sse({{"choices", {{{"index", 0}, {"delta", {{"content", "完成"}}}}}}});
        }
        out += "data: [DONE]\n\n";
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }
    int rounds_;
    std::chrono::milliseconds delay_;
    std::atomic<long> requests_{0};
    std::atomic<long> summaries_{0};
    bench_loopback::Server server_{[this](int c) { answer(c); }};
};

struct NullSink : app::EventSink {
    void event(std::string_view, const std::string&) override {}
    void channel(std::uint64_t, const std::string&) override {}
};

void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    auto home = std::filesystem::temp_directory_path() / ("vexalo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".vexalo");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VEXALO_MASTER_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", 1);
    std::ofstream(home / ".vexalo" / "config.toml") << "[general]\napproval_mode = \"auto_all\"\n";
    app::set_event_sink(std::make_shared<NullSink>());
}

// Points the general role at `provider`.
void use_provider(const LoopbackProvider& provider) {
    prepare();
    using config::types::ApiProtocol;
    std::string name = "loop" + std::to_string(provider.port());
    (void)config::settings::add_provider(name, "k", ApiProtocol::OpenAI,
                                         "http://127.0.0.1:" + std::to_string(provider.port()),
                                         {config::types::ModelEntry{"m1"}}, {});
    (void)config::settings::switch_role("general", name, ApiProtocol::OpenAI, "m1");
}

app::ApiResponse one_turn(int i) {
    auto req = engine::read_chat_assistant_request({{"content", "做"},
                                                    {"mode", "agent"},
                                                    {"plan_mode", true},
                                                    {"session_id", "bench-" + std::to_string(i)}});
    return engine::run_turn({.chat = *req, .app = {}}, engine::page_sink()).to_response();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

void BM_TwentyRoundTurn(benchmark::State& state) {
    static LoopbackProvider provider(20, std::chrono::milliseconds(0));
    use_provider(provider);
    static int i = 0;
    const long before = provider.requests();
    const long summaries_before = provider.summaries();
    for (auto _ : state) {
        auto r = one_turn(i++);
        if (!r.ok) state.SkipWithError(r.error->c_str());
    }
    // 20 tool rounds and the closing text round per turn, as the provider saw them.
    const long seen = provider.requests() - before;
    if (seen != 21 * static_cast<long>(state.iterations()))
        state.SkipWithError(("the provider saw " + std::to_string(seen) + " rounds").c_str());
    state.counters["rounds"] =
        benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kAvgIterations);
    state.counters["summary_requests"] = benchmark::Counter(
        static_cast<double>(provider.summaries() - summaries_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TwentyRoundTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Two tool rounds and a closing round, each answered after 50 ms: one turn takes about 150 ms.
void BM_TenTurnsAtOnce(benchmark::State& state) {
    static LoopbackProvider provider(2, std::chrono::milliseconds(50));
    use_provider(provider);
    static int base = 1000;
    std::vector<double> one, ten;
    for (auto _ : state) {
        state.PauseTiming();
        long before = provider.requests();
        auto start = Clock::now();
        if (!one_turn(base++).ok) state.SkipWithError("turn failed");
        one.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (provider.requests() - before != 3) state.SkipWithError("one turn: not 3 rounds");
        state.ResumeTiming();

        before = provider.requests();
        start = Clock::now();
        std::vector<std::future<app::ApiResponse>> turns;
        for (int i = 0; i < 10; ++i) turns.push_back(std::async(std::launch::async, one_turn, base++));
        for (auto& t : turns)
            if (!t.get().ok) state.SkipWithError("turn failed");
        ten.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (provider.requests() - before != 30) state.SkipWithError("ten turns: not 30 rounds");
    }
    state.counters["one_turn_ms"] = median(one);
    state.counters["ten_turns_ms"] = median(ten);
    state.counters["ten_min_ms"] = *std::min_element(ten.begin(), ten.end());
    state.counters["ten_max_ms"] = *std::max_element(ten.begin(), ten.end());
    state.counters["ratio_to_one"] = median(ten) / median(one);
}
BENCHMARK(BM_TenTurnsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
