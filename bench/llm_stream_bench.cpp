// The model client's stream reading, all through the real client path (curl, the multi loop, the
// line reader and the OpenAI handler): the throughput of a 40 MB streamed answer from a loopback
// server, with `curl -N` reading the same stream as the floor, and the delay from the last byte of
// an event reaching the loopback socket to the text callback.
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
#include "loopback_http.hpp"
#include "program/startup.hpp"
#include "recorded_stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench_stream::curl_seconds;
using bench_stream::recorded_stream;
using bench_stream::RecordedStream;
using bench_stream::stream_server;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The whole client path: curl's multi loop, the line reader, the event decoding, and a callback
// that keeps the text as the turn does (appending every piece).
void BM_StreamedAnswerThroughput(benchmark::State& state) {
    const RecordedStream& stream = recorded_stream();
    llm::ResolvedEndpoint endpoint{
        stream_server().url(), "k", "m", {}, config::types::ApiProtocol::OpenAI, 0};
    std::vector<double> client, floor;
    for (auto _ : state) {
        std::string kept;
        auto start = Clock::now();
        auto r = llm::call_openai_stream(
            endpoint, {llm::ChatMessage::user("hi")}, [&](const std::string& piece) { kept += piece; },
            llm::CancelReceiver());
        client.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!r || r->content != stream.text || kept != stream.text) {
            state.SkipWithError(r ? "the assembled text differs from the stream's" : r.error().c_str());
            return;
        }
        state.PauseTiming();
        floor.push_back(curl_seconds());
        state.ResumeTiming();
    }
    double mb = static_cast<double>(stream.bytes.size()) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.bytes.size() * state.iterations()));
    state.counters["MB_per_s"] = mb / median(client);
    state.counters["curl_MB_per_s"] = mb / median(floor);
    state.counters["MB_per_s_min"] = mb / *std::max_element(client.begin(), client.end());
    state.counters["MB_per_s_max"] = mb / *std::min_element(client.begin(), client.end());
    state.counters["ratio_to_curl"] = median(client) / median(floor);
}
BENCHMARK(BM_StreamedAnswerThroughput)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

// A one-connection loopback server: answers the stream request with headers, then writes one
// event per benchmark iteration.
struct LoopbackStream {
    int listen_fd = -1, conn = -1, port = 0;
    LoopbackStream() {
        const fakes::loopback::Listener listener = fakes::loopback::listen_on_loopback();
        listen_fd = listener.fd;
        port = listener.port;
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
    // The reader runs with the program's allocator, which gives a long text's freed pages back.
    program::tune_allocator();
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
