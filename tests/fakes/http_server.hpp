#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests: each request is recorded and
// answered by the first route whose method and path match. Answers can be whole bodies, server-sent
// event streams written chunk by chunk with delays, held-open connections, or silence.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query, as sent
    std::string path;    // without the query
    std::string query;   // after '?', undecoded
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    // First header with this name, case-insensitively; "" when absent.
    std::string header(const std::string& name) const;
};

// One piece of a response body: wait `delay`, then write `data` (may be empty: just a pause).
struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};
};

struct Response {
    int status = 200;
    std::string reason;  // default from the status code
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                    // written with Content-Length unless `chunks` is used
    std::vector<Chunk> chunks;           // when non-empty: no Content-Length, close-delimited stream
    std::chrono::milliseconds delay_before_headers{0};
    bool hold_open = false;              // after the body, keep the connection open until stop()
    bool no_response = false;            // accept and read the request, then never answer

    static Response json(const std::string& body, int status = 200);
    static Response text(const std::string& body, int status = 200);
    // An event stream: each element is written as its own chunk (write "data: …\n\n" yourself).
    static Response sse(std::vector<Chunk> chunks);
    // A JSON answer that declares `declared` bytes of body, sends only `sent` and then closes the
    // connection: an answer cut off mid-body.
    static Response cut_off(const std::string& sent, std::size_t declared, int status = 200);
};

using RouteHandler = std::function<Response(const RecordedRequest&)>;

class HttpServer {
public:
    HttpServer();   // binds 127.0.0.1:0 and starts accepting
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // `path` matches exactly, or as a prefix when it ends in '*'; method "*" matches any.
    void route(const std::string& method, const std::string& path, RouteHandler handler);
    void route(const std::string& method, const std::string& path, Response fixed);
    // Answer when nothing matches (default: 404 "not found").
    void fallback(RouteHandler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until `n` requests have been recorded.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Number of TCP connections accepted (also those that never sent a request).
    std::size_t connection_count() const;

    void stop();

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    struct Route {
        std::string method, path;
        RouteHandler handler;
    };
    std::vector<Route> routes_;
    RouteHandler fallback_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::size_t connections_ = 0;
    bool stopping_ = false;
};

// A closed loopback port (bound, then released): connecting to it fails at once.
int closed_port();

}  // namespace fakes
