// The streamed turn against a loopback SSE provider: a 20-round agent turn whose tool (the plan
// list) runs inside the engine, so the time per round is the engine's own cost plus one loopback
// model round; and ten such turns at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    explicit LoopbackProvider(int rounds) : rounds_(rounds) {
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
    std::thread thread_;
};

struct NullSink : app::EventSink {
    void event(std::string_view, const std::string&) override {}
    void channel(std::uint64_t, const std::string&) override {}
};

void prepare(int port) {
    static bool done = false;
    if (done) return;
    done = true;
    auto home = std::filesystem::temp_directory_path() / ("vexalo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".vexalo");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VEXALO_MASTER_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", 1);
    std::ofstream(home / ".vexalo" / "config.toml") << "[general]\napproval_mode = \"auto_all\"\n";
    using config::types::ApiProtocol;
    (void)config::settings::add_provider("loop", "k", ApiProtocol::OpenAI,
                                         "http://127.0.0.1:" + std::to_string(port),
                                         {config::types::ModelEntry{"m1"}}, {});
    (void)config::settings::switch_role("general", "loop", ApiProtocol::OpenAI, "m1");
    app::set_event_sink(std::make_shared<NullSink>());
}

app::ApiResponse one_turn(int i) {
    auto req = engine::read_chat_assistant_request({{"content", "做"},
                                                            {"mode", "agent"},
                                                            {"plan_mode", true},
                                                            {"session_id", "bench-" + std::to_string(i)}});
    return engine::chat_assistant_stream_inner(app::AppHandle{}, *req);
}

LoopbackProvider& provider() {
    static LoopbackProvider p(20);
    return p;
}

void BM_TwentyRoundTurn(benchmark::State& state) {
    prepare(provider().port());
    int i = 0;
    for (auto _ : state) {
        auto r = one_turn(i++);
        if (!r.ok) state.SkipWithError(r.error->c_str());
    }
    // 20 tool rounds and the closing text round per turn.
    state.counters["rounds"] = benchmark::Counter(21, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TwentyRoundTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TenTurnsAtOnce(benchmark::State& state) {
    prepare(provider().port());
    int base = 1000;
    for (auto _ : state) {
        std::vector<std::future<app::ApiResponse>> turns;
        for (int i = 0; i < 10; ++i) turns.push_back(std::async(std::launch::async, one_turn, base++));
        for (auto& t : turns)
            if (!t.get().ok) state.SkipWithError("turn failed");
    }
}
BENCHMARK(BM_TenTurnsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
