#pragma once
// The 40 MB chat-completion streams of the stream benches, and a loopback server that sends the
// chosen one to every connection, as fast as the socket takes it or in writes of a set size;
// `curl_seconds` reads it with `curl -N`, the floor the client figures are compared with. Header
// only, so each bench stays one source file.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "loopback_http.hpp"

namespace bench_stream {

// About 40 MB of ~210-byte chat-completion events with mixed Chinese and ASCII text, shaped as the
// service sends them (id, created, model, fingerprint, usage null), keep-alive comments between.
struct RecordedStream {
    std::string bytes;
    std::string text;  // what the client must assemble
    long events = 0;   // data events that carry text (not the keep-alives, not the closing [DONE])
};

// One chat-completion event as the service shapes it, its delta's content `piece`.
inline std::string completion_event(const std::string& piece) {
    nlohmann::json e = {{"id", "chatcmpl-AbCdEf123"},
                        {"object", "chat.completion.chunk"},
                        {"created", 1736000000},
                        {"model", "gpt-4o-mini-2024-07-18"},
                        {"system_fingerprint", "fp_0aa8d3e20b"},
                        {"choices",
                         {{{"index", 0},
                           {"delta", {{"content", piece}}},
                           {"logprobs", nullptr},
                           {"finish_reason", nullptr}}}},
                        {"usage", nullptr}};
    return "data: " + e.dump() + "\n\n";
}

inline const RecordedStream& recorded_stream() {
    static const RecordedStream stream = [] {
        RecordedStream s;
        int i = 0;
        while (s.bytes.size() < 40 * 1024 * 1024) {
            std::string piece = "这是第" + std::to_string(i) + "段 text, 流式输出。";
            s.bytes += completion_event(piece);
            s.text += piece;
            ++s.events;
            if (++i % 50 == 0) s.bytes += ": keep-alive\r\n\r\n";
        }
        s.bytes += "data: [DONE]\n\n";
        return s;
    }();
    return stream;
}

// About 40 MB of chat-completion events whose content is `content_bytes` long (to the last whole
// character below it): mixed Chinese and ASCII text with a line break, a quote and a backslash
// now and then (escaped in the JSON), every event's text different; keep-alive comments every 50
// events, as in the recorded stream.
inline std::unique_ptr<RecordedStream> sized_stream(std::size_t content_bytes) {
    auto s = std::make_unique<RecordedStream>();
    static const std::string words[] = {"流式输出", " text ", "模型的回答", ", ", "第二段", "\n", "代码 `x = 1`",
                                        "。", "\"引用\"", " path\\to ", "表格 | a | b |", " ok"};
    std::size_t w = 0;
    int i = 0;
    while (s->bytes.size() < 40 * 1024 * 1024) {
        std::string piece = "第" + std::to_string(i) + "段";
        while (piece.size() < content_bytes) piece += words[w++ % std::size(words)];
        std::size_t cut = std::min(piece.size(), content_bytes);
        while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
        piece.resize(cut);
        s->bytes += completion_event(piece);
        s->text += piece;
        ++s->events;
        if (++i % 50 == 0) s->bytes += ": keep-alive\r\n\r\n";
    }
    s->bytes += "data: [DONE]\n\n";
    return s;
}

// Serves the chosen stream (the recorded one unless told) to every connection, in writes of at most
// `write_bytes` (0: as much as the socket takes); counts the requests it answered and the body
// bytes it sent.
class StreamServer {
  public:
    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }
    long requests() const { return requests_.load(); }
    long long bytes_sent() const { return bytes_sent_.load(); }
    // The stream sent from the next request on; `stream` must outlive its serving.
    void serve_stream(const RecordedStream& stream, std::size_t write_bytes) {
        std::lock_guard lock(mutex_);
        stream_ = &stream;
        write_bytes_ = write_bytes;
    }
    const RecordedStream& stream() const {
        std::lock_guard lock(mutex_);
        return *stream_;
    }

  private:
    void serve(int c) {
        bench_loopback::read_request(c);  // read and dropped
        requests_.fetch_add(1);
        std::size_t write_bytes = 0;
        const RecordedStream* stream = nullptr;
        {
            std::lock_guard lock(mutex_);
            stream = stream_;
            write_bytes = write_bytes_;
        }
        const std::string& body = stream->bytes;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        for (std::size_t at = 0; at < body.size();) {
            std::size_t want = body.size() - at;
            if (write_bytes > 0) want = std::min(want, write_bytes);
            ssize_t n = ::send(c, body.data() + at, want, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
            bytes_sent_.fetch_add(n);
        }
        ::shutdown(c, SHUT_WR);
        char buf[8192];
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }
    std::atomic<long> requests_{0};
    std::atomic<long long> bytes_sent_{0};
    mutable std::mutex mutex_;
    const RecordedStream* stream_ = &recorded_stream();
    std::size_t write_bytes_ = 0;
    bench_loopback::Server server_{[this](int c) { serve(c); }};
};

inline StreamServer& stream_server() {
    static StreamServer* server = new StreamServer();  // lives as long as the process
    return *server;
}

// Seconds for `curl -N` to read the stream being served to /dev/null: curl's own transfer time
// (`%{time_total}`: from the start of the connection to the last byte), so that starting a shell
// and curl is not counted in the floor; -1 unless curl read the whole stream.
inline double curl_seconds() {
    std::string cmd =
        "curl -N -s -o /dev/null -w '%{time_total} %{size_download}' -X POST --data '{}' --noproxy '*' " +
        stream_server().url();
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return -1;
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    const int rc = ::pclose(out);
    if (rc != 0 || n == 0) return -1;
    char* rest = nullptr;
    const double seconds = std::strtod(buf, &rest);
    if (std::strtoull(rest, nullptr, 10) != stream_server().stream().bytes.size()) return -1;
    return seconds;
}

}  // namespace bench_stream
