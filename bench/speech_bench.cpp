// Figures for the speech services: the request signers, the latency from a streamed Baidu body
// piece leaving a loopback server to its "audio_chunk" event at the sink, the speech-recognition
// settings list over 50 providers, the template and schema commands, and the probe's overhead
// against a loopback server answering 404. Runs against a private temporary home.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "program/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "config/asr.hpp"
#include "fakes/loopback_listener.hpp"
#include "tts/tts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Must run before anything that reads the home folder, so that the providers saved below do not
// land in the user's own settings. The flag makes a second call harmless to the folder already
// chosen.
void setup_home() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/vexalo-bench-XXXXXX";
    // mkdtemp writes the final name into the array and returns a pointer to it; setenv copies the
    // text, so the array may go out of scope afterwards.
    const char* dir = mkdtemp(tmpl);
    setenv("HOME", dir, 1);
    setenv("VEXALO_MASTER_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=", 1);
}

// Turns the callback style of dispatch into a blocking call, whichever thread answers. The
// callback refers to this frame's promise, which waiting on the future keeps alive. It relies on
// exactly one answer: with none it would wait forever, and a second set_value would throw.
std::string call(const std::string& name, const app::Json& payload) {
    std::promise<std::string> done;
    auto f = done.get_future();
    app::dispatch(program::command_table(),
                  app::Call{name, payload, false, [&](app::Answer a) { done.set_value(a.body); }});
    return f.get();
}

// ---- signers -------------------------------------------------------------------------------

void BM_SignTencent(benchmark::State& state) {
    // Built outside the loop so that only the signing is timed, over the same input each time.
    const std::string body = R"({"Codec":"mp3","ModelType":1,"Text":"你好"})";
    for (auto _ : state)
        benchmark::DoNotOptimize(tts::tc3_sign("id", "key", "tts", "tts.tencentcloudapi.com", "",
                                               "application/json; charset=utf-8", body, 1551113065));
}
BENCHMARK(BM_SignTencent);

void BM_SignAliyun(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tts::aliyun_pop_sign("id", "secret", "b924c8c3-6d03-4c5d-ad36-d984d3116788",
                                                      "2019-04-18T08:32:31Z"));
}
BENCHMARK(BM_SignAliyun);

void BM_SignHuawei(benchmark::State& state) {
    const std::string body = R"({"config":{"audio_format":"mp3"},"text":"你好"})";
    for (auto _ : state)
        benchmark::DoNotOptimize(tts::huawei_sign(
            "POST", "/v1/p/tts/", "", "sis-ext.cn-north-4.myhuaweicloud.com", body, "AK", "SK", 1573789015));
}
BENCHMARK(BM_SignHuawei);

void BM_SignXfyun(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            tts::xfyun_auth_url("key", "secret", "wss://tts-api.xfyun.cn/v2/tts", 1683283419));
}
BENCHMARK(BM_SignXfyun);

// ---- loopback servers ------------------------------------------------------------------------

// Reads a request head and its Content-Length body.
bool read_request(int fd, std::string& target) {
    std::string buf;
    char tmp[4096];
    std::size_t end;
    // The blank line may arrive split over two reads, so the whole buffer is searched again after
    // each one. What follows it in the buffer is already part of the body.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        // Zero means the peer closed and a negative value an error; either way there is no whole
        // request to answer.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::size_t sp = buf.find(' ');
    // Takes the text between the first two spaces: for "POST /text2audio HTTP/1.1" they are at 4
    // and 16, which gives the 11 characters of "/text2audio".
    target = buf.substr(sp + 1, buf.find(' ', sp + 1) - sp - 1);
    std::size_t length = 0;
    // The name is matched in this exact spelling, and 16 is its length with the colon and space.
    // Without the header the length stays 0 and no body is awaited.
    if (auto p = buf.find("Content-Length: "); p != std::string::npos)
        length = std::stoul(buf.substr(p + 16));
    // Body bytes that came along with the head: with 300 bytes read and the blank line at 250, 46
    // are already here.
    std::size_t have = buf.size() - end - 4;
    // The body is read and dropped. Closing a socket with unread input can reset the connection
    // and cost the client the reply.
    while (have < length) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// send may take only part of the data, so it is repeated from the offset reached. A failure ends
// the write without telling the caller.
void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return here, where SIGPIPE would end the whole
        // benchmark.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Counts the chunk events and wakes the server when one arrives.
struct ChunkSink : app::EventSink {
    // Guards chunks and last, which the delivering thread writes and the fake server's thread
    // reads.
    std::mutex m;
    std::condition_variable cv;
    // Only ever grows, so a waiter compares it with a value noted earlier.
    std::uint64_t chunks = 0;
    Clock::time_point last;
    void event(std::string_view, const std::string&) override {}
    void channel(std::uint64_t, const std::string& message) override {
        if (message.find("\"audio_chunk\"") == std::string::npos) return;
        std::lock_guard lock(m);
        ++chunks;
        // Taken on arrival, so the time the waiting thread needs to wake up stays out of the
        // latency.
        last = Clock::now();
        cv.notify_all();
    }
};

struct Stats {
    double median, p95, min, max;
};
// Works on its own copy, leaving the caller's order alone. The samples must not be empty. For 200
// of them the median is element 100 and p95 element 190 after sorting.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.front(), v.back()};
}

// From the first body byte written by the Baidu fake to its "audio_chunk" at the sink, and the
// same for each later piece, over `calls` streamed syntheses of three pieces each.
void baidu_chunk_latency(int calls) {
    const fakes::loopback::Listener listener = fakes::loopback::listen_on_loopback();
    const int lfd = listener.fd, port = listener.port;
    auto sink = std::make_shared<ChunkSink>();
    // The sink is process-wide, so it goes in before the first synthesis and is taken out again at
    // the end.
    app::set_event_sink(sink);
    std::vector<double> first, later;
    std::atomic<bool> stop{false};
    // The server does the measuring itself, as it knows when each piece leaves. It handles one
    // connection at a time, and it alone fills the sample lists until it is joined.
    std::thread server([&] {
        while (!stop) {
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            // With Nagle's algorithm on, a small piece could be held back until the one before it
            // is acknowledged, and that wait would count as latency.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string target;
            if (!read_request(fd, target)) {
                ::close(fd);
                continue;
            }
            // Token and speech requests reach the same server and are told apart by path alone.
            if (target.starts_with("/oauth")) {
                write_all(fd,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 22\r\n"
                          "Connection: close\r\n\r\n{\"access_token\":\"t-1\"}");
                ::close(fd);
                continue;
            }
            // The head goes out before the clock starts, so the first piece's figure covers body
            // bytes only. Chunked encoding lets each piece be sent without a total length.
            write_all(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: audio/mp3\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n");
            for (int piece = 0; piece < 3; ++piece) {
                std::uint64_t before;
                {
                    std::lock_guard lock(sink->m);
                    // Noted before the write: an event that arrives before the wait begins then
                    // still satisfies the condition and is not missed.
                    before = sink->chunks;
                }
                auto t0 = Clock::now();
                // The chunk size is in hexadecimal: 400 is the 1024 bytes that follow.
                write_all(fd, "400\r\n" + std::string(1024, 'a' + piece) + "\r\n");
                std::unique_lock lock(sink->m);
                // The next piece is not written until this one's event arrives, so an event is
                // matched to its piece. After five seconds without one, the sample is dropped and
                // the stream goes on.
                if (sink->cv.wait_for(lock, std::chrono::seconds(5), [&] { return sink->chunks > before; })) {
                    double us = std::chrono::duration<double, std::micro>(sink->last - t0).count();
                    (piece == 0 ? first : later).push_back(us);
                }
            }
            // The zero-length chunk marks the end of the body.
            write_all(fd, "0\r\n\r\n");
            ::close(fd);
        }
    });
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    setenv("VEXALO_BAIDU_OAUTH_BASE_URL", base.c_str(), 1);
    call("update_tts_provider_cmd", {{"req",
                                      {{"provider_id", "baidu"},
                                       {"endpoint", base + "/text2audio"},
                                       {"credentials", {{"api_key", "K"}, {"secret_key", "S"}}}}}});
    int ok = 0;
    for (int i = 0; i < calls; ++i) {
        std::string body =
            call("synthesize_tts_stream",
                 {{"req", {{"text", "你好"}, {"provider_id", "baidu"}, {"enable_fallback", false}}},
                  {"onEvent", app::Json::object({{"__channel", 1u}})}});
        // Successful replies are counted apart from the samples, since a call that fails late may
        // already have yielded some.
        if (body.find("\"success\":true") != std::string::npos) ++ok;
    }
    // Set before the shutdown, which wakes a blocked accept with an error; the flag ends the loop
    // if the server is busy with a connection instead.
    stop = true;
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    // The sample lists may be read only after this join, as they have no lock of their own.
    server.join();
    app::set_event_sink(nullptr);
    if (first.empty() || later.empty()) {
        std::printf("baidu chunk latency: no samples (%d successful calls)\n", ok);
        return;
    }
    Stats f = stats(first), l = stats(later);
    std::printf(
        "baidu first piece -> audio_chunk: median %.0f us, p95 %.0f us [%.0f-%.0f] over %zu calls (%d ok)\n",
        f.median, f.p95, f.min, f.max, first.size(), ok);
    std::printf(
        "baidu later pieces -> audio_chunk: median %.0f us, p95 %.0f us [%.0f-%.0f] over %zu pieces\n",
        l.median, l.p95, l.min, l.max, later.size());
    // The samples are in microseconds, so 5000 stands for 5 ms and 20000 for 20 ms; a median of
    // 1000 us prints as 0.200, and below 1 is faster than the floor.
    std::printf("  floor 5 ms median / 20 ms p95: ratio %.3f / %.3f\n", f.median / 5000.0, f.p95 / 20000.0);
}

void asr_figures() {
    // 50 providers with credentials: one decryption and one validation each per listing.
    for (int i = 0; i < 50; ++i) {
        config::asr::AsrProviderUpsert up;
        up.name = "p" + std::to_string(i);
        up.vendor = config::asr::AsrVendor::Tencent;
        up.supported_modes = {config::asr::AsrMode::Sentence};
        up.endpoints = {{"sentence", "https://asr.tencentcloudapi.com"}};
        up.auth = {{"app_id", "1"}, {"secret_id", "AKID1234"}, {"secret_key", "secret-" + std::to_string(i)}};
        (void)config::asr::upsert_asr_provider(up);
    }
    // Times the whole round trip through call and leaves the last reply's size in the caller's
    // variable. n must be at least 1, or stats gets an empty list.
    auto time_call = [](const std::string& name, const app::Json& payload, int n, std::size_t& size) {
        std::vector<double> v;
        for (int i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            size = call(name, payload).size();
            v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return stats(v);
    };
    std::size_t size = 0;
    Stats s = time_call("get_asr_settings", app::Json::object(), 50, size);
    std::printf(
        "get_asr_settings, 50 providers: median %.0f us [%.0f-%.0f] (%zu bytes); floor 20 ms, ratio %.3f\n",
        s.median, s.min, s.max, size, s.median / 20000.0);
    s = time_call("list_asr_provider_templates_cmd", app::Json::object(), 200, size);
    std::printf(
        "list_asr_provider_templates_cmd: median %.0f us [%.0f-%.0f] (%zu bytes); floor 1 ms, ratio %.3f\n",
        s.median, s.min, s.max, size, s.median / 1000.0);
    s = time_call("get_asr_provider_schema_cmd", app::Json::object(), 200, size);
    std::printf(
        "get_asr_provider_schema_cmd: median %.0f us [%.0f-%.0f] (%zu bytes); floor 1 ms, ratio %.3f\n",
        s.median, s.min, s.max, size, s.median / 1000.0);

    // Probe overhead against a loopback server answering 404 at once.
    const fakes::loopback::Listener listener = fakes::loopback::listen_on_loopback();
    const int lfd = listener.fd, port = listener.port;
    std::atomic<int> served{0};
    std::thread server([&] {
        for (;;) {
            // There is no stop flag here: the loop ends when the shutdown below makes accept fail.
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            std::string target;
            if (read_request(fd, target)) {
                // The zero length and the close tell the client at once that nothing more is
                // coming.
                write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                ++served;
            }
            ::close(fd);
        }
    });
    config::asr::AsrProviderUpsert up;
    // A fixed id, so that the test command below can name this provider.
    up.provider_id = "probe";
    up.name = "probe";
    up.vendor = config::asr::AsrVendor::Custom;
    up.supported_modes = {config::asr::AsrMode::Sentence};
    up.endpoints = {{"sentence", "http://127.0.0.1:" + std::to_string(port) + "/asr"}};
    (void)config::asr::upsert_asr_provider(up);
    std::vector<double> elapsed;
    for (int i = 0; i < 200; ++i) {
        std::string body = call("test_asr_provider_cmd", {{"req", {{"provider_id", "probe"}}}});
        // With exceptions off, a malformed reply parses to a discarded value, which is not an
        // object and so gives an empty text.
        auto j = app::Json::parse(body, nullptr, false);
        std::string text =
            j.is_object() && j["data"]["response_text"].is_string() ? j["data"]["response_text"] : "";
        // The time is the one the probe reports in its own reply, not one taken here. stod reads
        // the number after the label and stops at the first character that does not belong to it;
        // a reply without the label gives no sample.
        auto p = text.find("耗时：");
        if (p != std::string::npos)
            elapsed.push_back(std::stod(text.substr(p + std::string("耗时：").size())));
    }
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    server.join();
    if (!elapsed.empty()) {
        Stats e = stats(elapsed);
        std::printf(
            "probe elapsed vs loopback 404: median %.0f ms [%.0f-%.0f] over %zu probes (%d served); floor 5 "
            "ms, "
            "ratio %.3f\n",
            e.median, e.min, e.max, elapsed.size(), served.load(), e.median / 5.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setup_home();
    benchmark::Initialize(&argc, argv);
    // A benchmark filter on the command line selects among the signers only; the two runs after
    // this always happen and print their own lines.
    benchmark::RunSpecifiedBenchmarks();
    baidu_chunk_latency(200);
    asr_figures();
    return 0;
}
