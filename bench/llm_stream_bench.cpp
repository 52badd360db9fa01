// The model client's stream reading: the event-line reader's throughput on a recorded 10 MB
// stream, and the delay from the last byte of an event reaching the loopback socket to the text
// callback (the whole client path: curl, the multi loop, the reader and the OpenAI handler).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "llm/llm.hpp"
#include "llm/sse.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// About 10 MB of chat-completion events with mixed Chinese and ASCII text, comments and usage.
const std::string& recorded_stream() {
    static const std::string stream = [] {
        std::string s;
        int i = 0;
        while (s.size() < 10 * 1024 * 1024) {
            nlohmann::json e = {
                {"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"choices",
                 {{{"index", 0},
                   {"delta", {{"content", "这是第" + std::to_string(i) + "段 text, 流式输出。"}}}}}}};
            s += "data: " + e.dump() + "\n\n";
            if (++i % 50 == 0) s += ": keep-alive\r\n\r\n";
        }
        s += "data: [DONE]\n\n";
        return s;
    }();
    return stream;
}

void BM_SseParserThroughput(benchmark::State& state) {
    const std::string& stream = recorded_stream();
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    std::size_t payloads = 0;
    for (auto _ : state) {
        llm::SseLineParser parser;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            parser.feed(std::string_view(stream).substr(at, chunk), [&](std::string_view p) {
                payloads += p.size() > 0;
                return llm::SseLineParser::Next::Continue;
            });
    }
    benchmark::DoNotOptimize(payloads);
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_SseParserThroughput)->Arg(1 << 10)->Arg(16 << 10)->Unit(benchmark::kMillisecond);

// A one-connection loopback server: answers the stream request with headers, then writes one
// event per benchmark iteration.
struct LoopbackStream {
    int listen_fd = -1, conn = -1, port = 0;
    LoopbackStream() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void accept_and_answer() {
        conn = ::accept(listen_fd, nullptr, nullptr);
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req;
        char buf[4096];
        std::size_t body_at = std::string::npos, want = 0;
        while (true) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
            if (body_at == std::string::npos && (body_at = req.find("\r\n\r\n")) != std::string::npos) {
                auto cl = req.find("Content-Length: ");
                want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                body_at += 4;
            }
            if (body_at != std::string::npos && req.size() >= body_at + want) break;
        }
        write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    }
    void write(const std::string& s) const { (void)!::send(conn, s.data(), s.size(), MSG_NOSIGNAL); }
    ~LoopbackStream() {
        if (conn >= 0) ::close(conn);
        ::close(listen_fd);
    }
};

void BM_EventToCallbackLatency(benchmark::State& state) {
    LoopbackStream server;
    std::mutex m;
    std::condition_variable cv;
    std::size_t received = 0;
    Clock::time_point last_callback;
    llm::CancelSender sender;
    std::thread client([&] {
        llm::ResolvedEndpoint endpoint{"http://127.0.0.1:" + std::to_string(server.port),
                                       "k",
                                       "m",
                                       {},
                                       config::types::ApiProtocol::OpenAI,
                                       0};
        auto r = llm::call_openai_stream(
            endpoint, {llm::ChatMessage::user("hi")},
            [&](const std::string&) {
                std::lock_guard lock(m);
                last_callback = Clock::now();
                ++received;
                cv.notify_all();
            },
            sender.subscribe());
        benchmark::DoNotOptimize(r);
    });
    server.accept_and_answer();
    const std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"字\"}}]}\n\n";
    std::vector<double> samples;
    std::size_t sent = 0;
    for (auto _ : state) {
        Clock::time_point written;
        {
            std::unique_lock lock(m);
            server.write(event);
            written = Clock::now();
            ++sent;
            cv.wait(lock, [&] { return received == sent; });
        }
        double seconds = std::chrono::duration<double>(last_callback - written).count();
        state.SetIterationTime(std::max(seconds, 0.0));
        samples.push_back(seconds * 1e6);
    }
    server.write("data: [DONE]\n\n");
    client.join();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    }
}
BENCHMARK(BM_EventToCallbackLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Loopback only, whatever the environment says; and no user configuration.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto home = std::filesystem::temp_directory_path() / ("vexalo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    return 0;
}
