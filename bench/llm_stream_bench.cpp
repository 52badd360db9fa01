// The model client's stream reading, all through the real client path (curl, the multi loop, the
// line reader and the OpenAI handler): the throughput of a 40 MB streamed answer from a loopback
// server, with `curl -N` reading the same stream as the floor, and the delay from the last byte of
// an event reaching the loopback socket to the text callback.
//
// `llm_stream_bench --instructions [SIZE...]` instead counts the work: for 40 MB streams of SIZE
// content bytes per event (default 50 180 1024 16384 65536; 0 is the recorded stream) served from
// this process over loopback, it runs the real reader in a child process and `curl -N` on the same
// stream, each under `valgrind --tool=callgrind`, checks that the reader assembled the whole text
// and curl read the whole stream, and prints both instruction counts and their ratio; then the
// wall time of both without valgrind as the median of interleaved pairs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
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

// The streams here are 40 MB, past a round's 32 MB bound: the figures are of the reading, so the
// bound is raised for them.
constexpr std::size_t kStreamBytesAllowed = std::size_t{1} << 30;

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
            llm::CancelReceiver(), std::nullopt, llm::StreamOptions{.max_round_bytes = kStreamBytesAllowed});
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

// ---- instruction counts against curl ----

extern "C" char** environ;

struct ChildRun {
    int status = -1;
    std::string out;
};

// Runs `words` (found on PATH) with stdout read back and stderr into `err_file`.
ChildRun run_child(const std::vector<std::string>& words, const std::string& err_file) {
    ChildRun run;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    if (rc != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The child's side: one streamed call against `url`, set up as a chat turn sets it up (the text
// collected in the options' string, each piece handed out with its literal where it has one).
// Writes the text to `text_file` (checked by the parent, so that checking it costs this process
// nothing worth counting) and prints its length, the pieces and the call's milliseconds.
int read_once(const std::string& url, const std::string& text_file) {
    llm::ResolvedEndpoint endpoint{url, "k", "m", {}, config::types::ApiProtocol::OpenAI, 0};
    std::string text;
    long pieces = 0;
    std::size_t piece_bytes = 0, quoted_bytes = 0;
    llm::StreamOptions options;
    options.max_round_bytes = kStreamBytesAllowed;
    options.text = &text;
    options.on_quoted_text = [&](std::string_view piece, std::string_view quoted) {
        ++pieces;
        piece_bytes += piece.size();
        quoted_bytes += quoted.size();
    };
    const auto start = Clock::now();
    auto r = llm::call_openai_stream(
        endpoint, {llm::ChatMessage::user("hi")},
        [&](const std::string& piece) {
            ++pieces;
            piece_bytes += piece.size();
        },
        llm::CancelReceiver(), std::nullopt, options);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    if (FILE* f = std::fopen(text_file.c_str(), "wb")) {
        std::fwrite(r->content.data(), 1, r->content.size(), f);
        std::fclose(f);
    }
    nlohmann::json out = {{"text_bytes", r->content.size()},
                          {"pieces", pieces},
                          {"piece_bytes", piece_bytes},
                          {"quoted_bytes", quoted_bytes},
                          {"ms", ms}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

// The instructions callgrind collected, from its output file's "totals:" (or "summary:") line.
long long callgrind_total(const std::string& file) {
    std::ifstream in(file);
    long long total = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals:", 0) == 0 || (total < 0 && line.rfind("summary:", 0) == 0))
            total = std::atoll(line.c_str() + line.find(':') + 1);
    }
    return total;
}

std::vector<std::string> curl_words(const std::string& url) {
    return {"curl", "-N", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}",
            "-X", "POST", "--data", "{}", "--noproxy", "*", url};
}

int instruction_table(std::vector<std::size_t> sizes) {
    if (sizes.empty()) sizes = {50, 180, 1024, 16384, 65536};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto dir = std::filesystem::temp_directory_path() / ("vexalo-callgrind-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bench_stream::StreamServer& server = stream_server();
    std::printf("%-8s %8s %9s %14s %14s %14s %8s %8s %10s\n", "content", "events", "MB", "ours_instr",
                "ours_call", "curl_instr", "ratio", "call_r", "wall_ratio");
    int failures = 0;
    for (std::size_t size : sizes) {
        std::unique_ptr<RecordedStream> sized;
        if (size > 0) sized = bench_stream::sized_stream(size);
        const RecordedStream& stream = sized ? *sized : recorded_stream();
        server.serve_stream(stream, 16384);
        const std::string tag = std::to_string(size);
        const std::string text_file = (dir / ("text." + std::to_string(size))).string();
        auto check_ours = [&](const ChildRun& run) {
            auto j = nlohmann::json::parse(run.out, nullptr, false);
            std::ifstream in(text_file, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::filesystem::remove(text_file);
            const bool ok = run.status == 0 && j.is_object() && j.value("text_bytes", 0ul) == stream.text.size() &&
                            text == stream.text && j.value("piece_bytes", 0ul) == stream.text.size() &&
                            j.value("quoted_bytes", 0ul) > 0;
            if (!ok) std::fprintf(stderr, "content %zu: the reader's answer differs: %s\n", size, run.out.c_str());
            return ok ? j.value("ms", 0.0) : -1.0;
        };
        auto check_curl = [&](const ChildRun& run) {
            char* rest = nullptr;
            const double seconds = std::strtod(run.out.c_str(), &rest);
            const bool ok = run.status == 0 && std::strtoull(rest, nullptr, 10) == stream.bytes.size();
            if (!ok) std::fprintf(stderr, "content %zu: curl did not read the whole stream: %s\n", size,
                                  run.out.c_str());
            return ok ? seconds * 1e3 : -1.0;
        };
        const std::string err = (dir / ("err." + tag)).string();
        auto callgrind = [&](const std::string& name, std::vector<std::string> words, const char* toggle) {
            const std::string file = (dir / (name + "." + tag)).string();
            std::vector<std::string> all = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + file};
            if (toggle) all.push_back(std::string("--toggle-collect=") + toggle);
            all.insert(all.end(), words.begin(), words.end());
            return std::make_pair(run_child(all, err), file);
        };
        // Each run's answer is checked before the next run writes its text.
        const auto [ours_run, ours_file] = callgrind("ours", {self, "--read", server.url(), text_file}, nullptr);
        bool counted_ok = check_ours(ours_run) >= 0;
        const auto [call_run, call_file] =
            callgrind("call", {self, "--read", server.url(), text_file}, "llm::call_openai_stream*");
        counted_ok = check_ours(call_run) >= 0 && counted_ok;
        const auto [curl_run, curl_file] = callgrind("curl", curl_words(server.url()), nullptr);
        counted_ok = check_curl(curl_run) >= 0 && counted_ok;
        const long long ours = callgrind_total(ours_file), call = callgrind_total(call_file),
                        curl = callgrind_total(curl_file);
        // Wall time: interleaved pairs, the median of the per-pair ratios.
        std::vector<double> ratios;
        for (int pair = 0; pair < 5; ++pair) {
            const double a = check_ours(run_child({self, "--read", server.url(), text_file}, err));
            const double b = check_curl(run_child(curl_words(server.url()), err));
            if (a > 0 && b > 0) ratios.push_back(a / b);
        }
        if (!counted_ok || ours <= 0 || curl <= 0 || ratios.size() != 5) ++failures;
        std::printf("%-8zu %8ld %9.1f %14lld %14lld %14lld %8.2f %8.2f %10.2f\n", size, stream.events,
                    static_cast<double>(stream.bytes.size()) / 1e6, ours, call, curl,
                    curl > 0 ? static_cast<double>(ours) / static_cast<double>(curl) : 0.0,
                    curl > 0 ? static_cast<double>(call) / static_cast<double>(curl) : 0.0, median(ratios));
        std::fflush(stdout);
    }
    std::printf("ours_instr: the reader's whole process; ours_call: inside llm::call_openai_stream only; "
                "curl_instr: the whole `curl -N` process; wall_ratio: median of 5 interleaved pairs of the "
                "call's time and curl's time_total\n");
    // LLM_STREAM_KEEP_PROFILES=1 keeps the callgrind files for callgrind_annotate.
    if (std::getenv("LLM_STREAM_KEEP_PROFILES")) {
        std::printf("profiles kept in %s\n", dir.c_str());
    } else {
        std::filesystem::remove_all(dir);
    }
    return failures == 0 ? 0 : 1;
}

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
    if (argc >= 4 && std::strcmp(argv[1], "--read") == 0) {
        const int rc = read_once(argv[2], argv[3]);
        std::filesystem::remove_all(home);
        return rc;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--instructions") == 0) {
        std::vector<std::size_t> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
        const int rc = instruction_table(sizes);
        std::filesystem::remove_all(home);
        return rc;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(home);
    return 0;
}
