#pragma once
// The 40 MB chat-completion stream of the stream benches, and a loopback server that sends it to
// every connection as fast as the socket takes it; `curl_seconds` reads it with `curl -N`, the
// floor the client figures are compared with. Header only, so each bench stays one source file.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "loopback_http.hpp"

namespace bench_stream {

// About 40 MB of ~210-byte chat-completion events with mixed Chinese and ASCII text, shaped as the
// service sends them (id, created, model, fingerprint, usage null), keep-alive comments between.
struct RecordedStream {
    std::string bytes;
    std::string text;  // what the client must assemble
};

inline const RecordedStream& recorded_stream() {
    static const RecordedStream stream = [] {
        RecordedStream s;
        int i = 0;
        while (s.bytes.size() < 40 * 1024 * 1024) {
            std::string piece = "这是第" + std::to_string(i) + "段 text, 流式输出。";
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
            s.bytes += "data: " + e.dump() + "\n\n";
            s.text += piece;
            if (++i % 50 == 0) s.bytes += ": keep-alive\r\n\r\n";
        }
        s.bytes += "data: [DONE]\n\n";
        return s;
    }();
    return stream;
}

// Serves the recorded stream to every connection; counts the requests it answered.
class StreamServer {
  public:
    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }
    long requests() const { return requests_.load(); }

  private:
    void serve(int c) {
        bench_loopback::read_request(c);  // read and dropped
        requests_.fetch_add(1);
        const std::string& body = recorded_stream().bytes;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        for (std::size_t at = 0; at < body.size();) {
            ssize_t n = ::send(c, body.data() + at, body.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        char buf[8192];
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }
    std::atomic<long> requests_{0};
    bench_loopback::Server server_{[this](int c) { serve(c); }};
};

inline StreamServer& stream_server() {
    static StreamServer* server = new StreamServer();  // lives as long as the process
    return *server;
}

// Seconds for `curl -N` to read the recorded stream to /dev/null: curl's own transfer time (`%{time_total}`: from the start of the connection to the last byte), so
// that starting a shell and curl is not counted in the floor; -1 unless curl read the whole stream.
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
    if (std::strtoull(rest, nullptr, 10) != recorded_stream().bytes.size()) return -1;
    return seconds;
}

}  // namespace bench_stream
