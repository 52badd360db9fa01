// The streamed turn through the command, the way the page and `vexalo-ipc chat_assistant_stream`
// run it:
// - a chat turn whose answer is a 40 MB stream of chat-completion events (the recorded one, sent
//   as fast as the socket takes it, and streams of 50 B to 64 KB of content per event sent in
//   16 KB writes), each run in a child process of its own so its peak memory can be read; `curl -N`
//   reading the same stream from the same server in the same run is the floor;
// - a 20-round agent turn whose tool (the plan list) runs inside the engine, so the time per round
//   is the engine's own cost plus one loopback model round;
// - ten such turns at once against a provider that answers at once, against the figure the cores
//   allow (ten times one turn's CPU time spread over the cores this process may use);
// - ten short turns at once against a provider that takes 50 ms per answer, against one such turn
//   alone (turns that share nothing take as long as one).
// Every figure checks the rounds the provider saw.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "program/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "program/startup.hpp"
#include "config/stores.hpp"
#include "logging/logging.hpp"
#include "loopback_http.hpp"
#include "recorded_stream.hpp"
#include "session/session.hpp"

extern char** environ;

namespace {

std::string sse(const nlohmann::json& j) {
    return "data: " + j.dump() + "\n\n";
}

// Answers every request: a write_todos call until the conversation holds `rounds` tool messages,
// then a short text. A request without tools is the turn's summary of its long history (a long
// turn asks for one once its messages pass the summarising limit); it is answered the same way,
// which gives no summary text, so the turn goes on unshortened, and is counted apart from the
// turn's rounds. Like a real provider it keeps a connection open for the next request (every
// answer carries its length) until the client closes it.
class LoopbackProvider {
  public:
    LoopbackProvider(int rounds, std::chrono::milliseconds delay) : rounds_(rounds), delay_(delay) {}
    int port() const { return server_.port(); }
    // Turn rounds answered so far, summary requests, and connections accepted.
    long requests() const { return requests_.load(); }
    long summaries() const { return summaries_.load(); }
    long connections() const { return connections_.load(); }

  private:
    void serve(int c) {
        connections_.fetch_add(1);
        while (answer(c)) {
        }
        ::close(c);
    }
    // One request on `c`; false once the client has closed the connection.
    bool answer(int c) {
        const std::string request = bench_loopback::read_request(c);
        if (request.find("\r\n\r\n") == std::string::npos) return false;
        auto body = nlohmann::json::parse(bench_loopback::request_body(request), nullptr, false);
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        std::string events;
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
            events += sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {frag}}}}}}}});
        } else {
            events += sse({{"choices", {{{"index", 0}, {"delta", {{"content", "完成"}}}}}}});
        }
        events += "data: [DONE]\n\n";
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                          std::to_string(events.size()) + "\r\n\r\n" + events;
        return ::send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }
    int rounds_;
    std::chrono::milliseconds delay_;
    std::atomic<long> requests_{0};
    std::atomic<long> summaries_{0};
    std::atomic<long> connections_{0};
    bench_loopback::Server server_{[this](int c) { serve(c); }};
};

struct NullSink : app::EventSink {
    void event(std::string_view, const std::string&) override {}
    void channel(std::uint64_t, const std::string&) override {}
};

// The state under a temporary HOME, shared with the child processes of the stream figure.
void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    auto home = std::filesystem::temp_directory_path() / ("vexalo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".vexalo");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VEXALO_MASTER_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    std::ofstream(home / ".vexalo" / "config.toml") << "[general]\napproval_mode = \"auto_all\"\n";
    app::set_event_sink(std::make_shared<NullSink>());
}

// Points the general role at the loopback server on `port`.
void use_provider_port(int port) {
    prepare();
    using config::types::ApiProtocol;
    std::string name = "loop" + std::to_string(port);
    (void)config::settings::add_provider(name, "k", ApiProtocol::OpenAI, "http://127.0.0.1:" + std::to_string(port),
                                         {config::types::ModelEntry{"m1"}}, {});
    (void)config::settings::switch_role("general", name, ApiProtocol::OpenAI, "m1");
}

void use_provider(const LoopbackProvider& provider) { use_provider_port(provider.port()); }

// One call through the command table, as the page sends it; gives the answer once it came.
app::Answer call_command(const std::string& name, app::Json payload) {
    auto done = std::make_shared<std::promise<app::Answer>>();
    auto answer = done->get_future();
    program::submit(app::Call{name, std::move(payload), false, [done](app::Answer a) { done->set_value(std::move(a)); }});
    return answer.get();
}

bool answered_ok(const app::Answer& a) { return a.resolved && a.body.starts_with("{\"ok\":true,"); }

app::Answer one_turn(int i) {
    return call_command("chat_assistant_stream", {{"req",
                                                   {{"content", "做"},
                                                    {"mode", "agent"},
                                                    {"plan_mode", true},
                                                    {"session_id", "bench-" + std::to_string(i)}}}});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void set_spread(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
    state.counters[name] = median(v);
    state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of every thread of this process (the engine's and the provider's), in milliseconds.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// ---- the streamed answer ----

// A value of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// Counts the chunk events the turn sends to the page and the bytes they carry.
struct ChunkCounter : app::EventSink {
    std::atomic<long> chunks{0}, chunk_bytes{0}, done{0};
    void event(std::string_view name, const std::string& payload) override {
        if (name == "chat-stream-chunk") {
            chunks.fetch_add(1);
            chunk_bytes.fetch_add(static_cast<long>(payload.size()));
        } else if (name == "chat-stream-done") {
            done.fetch_add(1);
        }
    }
    void channel(std::uint64_t, const std::string&) override {}
};

double cpu_ms(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The child side of the stream figure: starts the back end as the driver does, resets the peak
// memory mark, runs one chat turn through the command and prints one JSON line with its time, the
// growth of the peak resident memory, the events sent and what the answer held.
int turn_child(const std::string& session_id) {
    program::prepare_backend();
    auto counter = std::make_shared<ChunkCounter>();
    app::set_event_sink(counter);
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from the current size
    const long rss_before = status_kb("VmRSS");
    rusage usage_before{};
    ::getrusage(RUSAGE_SELF, &usage_before);
    const auto start = Clock::now();
    app::Answer a = call_command("chat_assistant_stream",
                                 {{"req", {{"content", "写"}, {"mode", "chat"}, {"session_id", session_id}}}});
    const double ms = ms_since(start);
    rusage usage_after{};
    ::getrusage(RUSAGE_SELF, &usage_after);
    const long hwm = status_kb("VmHWM");
    nlohmann::json out = {{"ms", ms},
                          {"rss_before_kb", rss_before},
                          {"hwm_kb", hwm},
                          {"chunks", counter->chunks.load()},
                          {"chunk_bytes", counter->chunk_bytes.load()},
                          {"done_events", counter->done.load()},
                          {"page_faults", usage_after.ru_minflt - usage_before.ru_minflt},
                          {"cpu_ms", cpu_ms(usage_after) - cpu_ms(usage_before)},
                          {"ok", answered_ok(a)}};
    auto body = nlohmann::json::parse(a.body, nullptr, false);
    if (!body.is_discarded() && body.contains("data") && body["data"].is_object()) {
        const std::string reply = body["data"].value("reply", "");
        out["reply_bytes"] = reply.size();
        out["reply_hash"] = std::hash<std::string>{}(reply);
        out["session_id"] = body["data"].value("session_id", "");
    } else {
        out["error"] = a.body.substr(0, 300);
    }
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    logging::flush_logs();
    std::_Exit(0);
}

// Runs `turn_child` in a fresh process and gives its line. BENCH_CHILD_PREFIX, when set, is a
// command (words split at blanks) the child runs under, such as a profiler:
// BENCH_CHILD_PREFIX="valgrind --tool=callgrind" counts the instructions of one turn.
nlohmann::json run_turn_child(const std::string& session_id) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--turn-child";
    std::vector<std::string> words;
    if (const char* prefix = std::getenv("BENCH_CHILD_PREFIX")) {
        std::istringstream in(prefix);
        for (std::string w; in >> w;) words.push_back(w);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.insert(argv.end(), {self.data(), flag.data(), const_cast<char*>(session_id.c_str()), nullptr});
    pid_t pid = -1;
    int rc = words.empty() ? posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ)
                           : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    if (rc != 0) return nullptr;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return nlohmann::json::parse(text, nullptr, false);
}

// A chat turn (no tools) over a 40 MB stream, from the command's call to its answer: the stream
// read, the text sent to the page in batches, the exchange stored, usage recorded and the answer
// written. Arguments: the content bytes per event (0: the recorded stream) and the server's write
// size (0: as much as the socket takes). Checks that the provider was asked once and sent the whole
// stream, the answer and the stored message hold the whole text and the page got it in chunk events.
void BM_ChatTurnStreamedAnswer(benchmark::State& state) {
    const auto content_bytes = static_cast<std::size_t>(state.range(0));
    const auto write_bytes = static_cast<std::size_t>(state.range(1));
    std::unique_ptr<bench_stream::RecordedStream> sized;
    if (content_bytes > 0) sized = bench_stream::sized_stream(content_bytes);
    const bench_stream::RecordedStream& stream = sized ? *sized : bench_stream::recorded_stream();
    bench_stream::StreamServer& server = bench_stream::stream_server();
    server.serve_stream(stream, write_bytes);
    use_provider_port(server.port());
    const auto expected_hash = std::hash<std::string>{}(stream.text);
    static int n = 0;
    std::vector<double> turn, floor, memory, faults, cpu;
    for (auto _ : state) {
        const std::string session_id = "stream-" + std::to_string(n++);
        const long before = server.requests();
        const long long sent_before = server.bytes_sent();
        nlohmann::json r = run_turn_child(session_id);
        if (!r.is_object() || !r.value("ok", false)) {
            state.SkipWithError(("the turn failed: " + (r.is_object() ? r.dump() : "no answer")).c_str());
            break;
        }
        if (server.requests() - before != 1) state.SkipWithError("the provider was not asked exactly once");
        if (server.bytes_sent() - sent_before != static_cast<long long>(stream.bytes.size()))
            state.SkipWithError("the provider did not send the whole stream");
        if (r.value("reply_bytes", 0ul) != stream.text.size() || r.value("reply_hash", 0ul) != expected_hash)
            state.SkipWithError("the answer does not hold the streamed text");
        if (r.value("chunk_bytes", 0l) < static_cast<long>(stream.text.size()) || r.value("done_events", 0) != 1)
            state.SkipWithError("the page did not get the text");
        // The whole file read forwards: reading a tail backwards copies what it holds of the line
        // again per 8 KB block, minutes for a line of tens of MB.
        auto stored = session::read_session_messages(r.value("session_id", ""));
        if (stored.empty() || stored.back().role != "assistant" || !stored.back().content.is_string() ||
            stored.back().content.get_ref<const std::string&>() != stream.text)
            state.SkipWithError("the stored answer differs from the streamed text");
        turn.push_back(r.value("ms", 0.0));
        memory.push_back(static_cast<double>(r.value("hwm_kb", 0l) - r.value("rss_before_kb", 0l)) * 1024.0 /
                         static_cast<double>(stream.text.size()));
        state.counters["chunk_events"] = r.value("chunks", 0l);
        faults.push_back(static_cast<double>(r.value("page_faults", 0l)));
        cpu.push_back(r.value("cpu_ms", 0.0));
        const long long curl_before = server.bytes_sent();
        floor.push_back(bench_stream::curl_seconds() * 1e3);
        if (floor.back() <= 0 || server.bytes_sent() - curl_before != static_cast<long long>(stream.bytes.size()))
            state.SkipWithError("curl did not read the whole stream");
    }
    if (turn.empty()) return;
    const double mb = static_cast<double>(stream.bytes.size()) / 1e6;
    std::vector<double> rate, curl_rate, ratio;
    for (std::size_t i = 0; i < turn.size(); ++i) {
        rate.push_back(mb / (turn[i] / 1e3));
        curl_rate.push_back(mb / (floor[i] / 1e3));
        ratio.push_back(turn[i] / floor[i]);
    }
    state.counters["stream_MB"] = mb;
    state.counters["events"] = static_cast<double>(stream.events);
    state.counters["event_bytes"] = static_cast<double>(stream.bytes.size()) / static_cast<double>(stream.events);
    state.counters["reply_MB"] = static_cast<double>(stream.text.size()) / 1e6;
    set_spread(state, "turn_ms", turn);
    set_spread(state, "MB_per_s", rate);
    set_spread(state, "curl_ms", floor);
    set_spread(state, "curl_MB_per_s", curl_rate);
    set_spread(state, "ratio_to_curl", ratio);
    set_spread(state, "peak_growth_per_reply", memory);
    set_spread(state, "page_faults", faults);
    set_spread(state, "turn_cpu_ms", cpu);
    state.counters["goal_MB_per_s"] = 200;
    state.counters["goal_ratio_to_curl"] = 5;
    state.counters["goal_peak_growth_per_reply"] = 2;
    server.serve_stream(bench_stream::recorded_stream(), 0);
}
// The recorded stream as fast as the socket takes it, then every event size in 16 KB writes.
BENCHMARK(BM_ChatTurnStreamedAnswer)
    ->ArgNames({"content", "write"})
    ->Args({0, 0})
    ->Args({0, 16384})
    ->Args({50, 16384})
    ->Args({180, 16384})
    ->Args({1024, 16384})
    ->Args({16384, 16384})
    ->Args({65536, 16384})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// ---- rounds ----

void BM_TwentyRoundTurn(benchmark::State& state) {
    static LoopbackProvider provider(20, std::chrono::milliseconds(0));
    use_provider(provider);
    static int i = 0;
    const long before = provider.requests();
    const long summaries_before = provider.summaries();
    for (auto _ : state) {
        auto r = one_turn(i++);
        if (!answered_ok(r)) state.SkipWithError(r.body.substr(0, 300).c_str());
    }
    // 20 tool rounds and the closing text round per turn, as the provider saw them.
    const long seen = provider.requests() - before;
    if (seen != 21 * static_cast<long>(state.iterations()))
        state.SkipWithError(("the provider saw " + std::to_string(seen) + " rounds").c_str());
    state.counters["rounds"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kAvgIterations);
    state.counters["summary_requests"] = benchmark::Counter(
        static_cast<double>(provider.summaries() - summaries_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TwentyRoundTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Runs `turns` turns at once through the command table; false when one failed.
bool turns_at_once(int turns, int& next_session) {
    std::vector<std::future<app::Answer>> running;
    for (int i = 0; i < turns; ++i) running.push_back(std::async(std::launch::async, one_turn, next_session++));
    bool ok = true;
    for (auto& t : running) ok = answered_ok(t.get()) && ok;
    return ok;
}

// Ten 20-round turns at once against a provider that answers at once: nothing waits but the CPU,
// so the floor is what the cores allow, ten times one turn's CPU time (engine and provider
// together) spread over the usable cores, and never less than one turn's time.
void BM_TenTwentyRoundTurnsAtOnce(benchmark::State& state) {
    static LoopbackProvider provider(20, std::chrono::milliseconds(0));
    use_provider(provider);
    static int base = 5000;
    const int cores = usable_cores();
    std::vector<double> one, one_cpu, ten, ten_cpu, bound, ratio;
    (void)one_turn(base++);  // warms the pools and the provider's configuration
    const long connections_before = provider.connections();
    for (auto _ : state) {
        long before = provider.requests();
        auto start = Clock::now();
        double cpu = process_cpu_ms();
        if (!answered_ok(one_turn(base++))) state.SkipWithError("one turn failed");
        one.push_back(ms_since(start));
        one_cpu.push_back(process_cpu_ms() - cpu);
        if (provider.requests() - before != 21) state.SkipWithError("one turn: not 21 rounds");

        before = provider.requests();
        start = Clock::now();
        cpu = process_cpu_ms();
        if (!turns_at_once(10, base)) state.SkipWithError("a turn failed");
        ten.push_back(ms_since(start));
        ten_cpu.push_back(process_cpu_ms() - cpu);
        if (provider.requests() - before != 210) state.SkipWithError("ten turns: not 210 rounds");
        bound.push_back(std::max(one.back(), 10 * one_cpu.back() / cores));
        ratio.push_back(ten.back() / bound.back());
    }
    state.counters["cores"] = cores;
    // New connections the provider accepted per turn: one per request (its rounds and summary) when
    // none is kept.
    state.counters["connections_per_turn"] =
        static_cast<double>(provider.connections() - connections_before) /
        (11.0 * static_cast<double>(one.size()));
    set_spread(state, "one_turn_ms", one);
    set_spread(state, "one_turn_cpu_ms", one_cpu);
    set_spread(state, "ten_turns_ms", ten);
    set_spread(state, "ten_turns_cpu_ms", ten_cpu);
    set_spread(state, "core_bound_ms", bound);
    set_spread(state, "ratio_to_core_bound", ratio);
    state.counters["ten_per_one"] = median(ten) / median(one);
    state.counters["goal_ratio_to_core_bound"] = 1.2;
}
BENCHMARK(BM_TenTwentyRoundTurnsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Two tool rounds and a closing round, each answered after 50 ms: one turn takes about 150 ms.
void BM_TenTurnsAtOnce(benchmark::State& state) {
    static LoopbackProvider provider(2, std::chrono::milliseconds(50));
    use_provider(provider);
    static int base = 1000;
    std::vector<double> one, ten;
    for (auto _ : state) {
        long before = provider.requests();
        auto start = Clock::now();
        if (!answered_ok(one_turn(base++))) state.SkipWithError("turn failed");
        one.push_back(ms_since(start));
        if (provider.requests() - before != 3) state.SkipWithError("one turn: not 3 rounds");

        before = provider.requests();
        start = Clock::now();
        if (!turns_at_once(10, base)) state.SkipWithError("turn failed");
        ten.push_back(ms_since(start));
        if (provider.requests() - before != 30) state.SkipWithError("ten turns: not 30 rounds");
    }
    set_spread(state, "one_turn_ms", one);
    set_spread(state, "ten_turns_ms", ten);
    state.counters["ratio_to_one"] = median(ten) / median(one);
}
BENCHMARK(BM_TenTurnsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--turn-child") return turn_child(argv[2]);
    // The turns measured in this process run with the program's allocator limits, as in the program.
    program::tune_allocator();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
