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
#include "engine/turn.hpp"
#include "config/stores.hpp"

namespace {

std::string sse(const nlohmann::json& j) {
    return "data: " + j.dump() + "\n\n";
}

// Answers every request: a write_todos call until the conversation holds `rounds` tool messages,
// then a short text.
class LoopbackProvider {
  public:
    LoopbackProvider(int rounds, std::chrono::milliseconds delay) : rounds_(rounds), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 64);
        thread_ = std::thread([this] { serve(); });
        thread_.detach();
    }
    int port() const { return port_; }
    // Model requests answered so far.
    long requests() const { return requests_.load(); }

  private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::thread([this, c] { answer(c); }).detach();
        }
    }
    void answer(int c) {
        std::string in;
        char buf[65536];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            auto head = in.find("\r\n\r\n");
            if (head != std::string::npos && need == std::string::npos) {
                auto cl = in.find("Content-Length: ");
                if (cl == std::string::npos) cl = in.find("content-length: ");
                need = head + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
            }
        }
        auto body = nlohmann::json::parse(in.substr(in.find("\r\n\r\n") + 4), nullptr, false);
        requests_.fetch_add(1);
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        int tools = 0;
        if (body.is_object())
            for (const auto& m : body["messages"]) tools += m.value("role", "") == "tool";
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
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
    int fd_ = -1, port_ = 0, rounds_;
    std::chrono::milliseconds delay_;
    std::atomic<long> requests_{0};
    std::thread thread_;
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
    return engine::chat_assistant_stream_inner(app::AppHandle{}, *req);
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
