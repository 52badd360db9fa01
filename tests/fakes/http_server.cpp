/*
 * Answers HTTP requests from a table of scripted routes and records what was asked. An accept
 * thread starts one worker per connection; the worker reads a complete request, logs it, picks a
 * handler, and writes the Response that the handler returns. Routes, the log, the socket list and
 * stopping_ are shared under mutex_, while cv_ wakes both tests waiting for requests and workers
 * sleeping through a scripted delay. stop() ends those sleeps, shuts the sockets down, and joins
 * the threads before closing anything.
 */
#include "fakes/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fakes/http_wire.hpp"
#include "fakes/loopback_listener.hpp"

namespace fakes {

namespace {

std::string default_reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Other codes still need some reason text: 418 goes out as "418 Status" unless the
        // Response sets its own reason.
        default: return "Status";
    }
}

// Reads one request (headers and a Content-Length or chunked body). False when the peer went away.
bool read_request(int fd, RecordedRequest& req) {
    std::string head, rest;
    if (!wire::read_head(fd, head, rest)) return false;
    wire::RequestHead parsed;
    if (!wire::parse_head(head, parsed)) return false;
    req.method = std::move(parsed.method);
    req.target = std::move(parsed.target);
    req.headers = std::move(parsed.headers);
    // "/v1/x?a=1" splits into path "/v1/x" and query "a=1". Without a '?', q is npos and the path
    // is the whole target.
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    char tmp[8192];
    std::string length = req.header("content-length");
    // Chunked is tested first, so it wins when a Content-Length is present as well. With neither
    // header the body stays empty.
    if (wire::lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
        std::string body;
        for (;;) {
            std::size_t e;
            while ((e = rest.find("\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) return false;
                rest.append(tmp, static_cast<std::size_t>(n));
            }
            // The size is hexadecimal, and stoul stops at the first other character, so "1a;x=1"
            // gives 26 and the chunk extension is ignored.
            std::size_t size = std::stoul(rest.substr(0, e), nullptr, 16);
            rest.erase(0, e + 2);
            // Waits for the data plus its closing CRLF. For "5\r\nhello\r\n0\r\n\r\n" that is 7
            // bytes for the first chunk, then 2 for the zero-sized one that ends the body.
            while (rest.size() < size + 2) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) return false;
                rest.append(tmp, static_cast<std::size_t>(n));
            }
            body += rest.substr(0, size);
            rest.erase(0, size + 2);
            if (size == 0) break;
        }
        req.body = body;
    } else if (!length.empty()) {
        std::size_t want = std::stoul(length);
        while (rest.size() < want) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            rest.append(tmp, static_cast<std::size_t>(n));
        }
        // Bytes beyond the declared length are dropped, which is harmless because serve() handles
        // one request per connection.
        req.body = rest.substr(0, want);
    }
    return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    return wire::header_value(headers, name);
}

Response Response::json(const std::string& body, int status) {
    Response r;
    r.status = status;
    // Leave Content-Length out of the headers here: serve() adds it from the body size, and a
    // second one would be sent alongside it.
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
}

Response Response::text(const std::string& body, int status) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = body;
    return r;
}

Response Response::cut_off(const std::string& sent, std::size_t declared, int status) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(declared)}};
    // Sent as a chunk so that serve() adds no length of its own and the declared one stands. With
    // declared 100 and five bytes sent, the client sees the connection close 95 bytes short.
    r.chunks = {{sent}};
    return r;
}

Response Response::sse(std::vector<Chunk> chunks) {
    Response r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    // An empty list makes serve() treat this as a whole-body answer, with Content-Length: 0 rather
    // than an open-ended stream.
    r.chunks = std::move(chunks);
    return r;
}

HttpServer::HttpServer() {
    auto listener = loopback::listen_on_loopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::route(const std::string& method, const std::string& path, RouteHandler handler) {
    std::lock_guard lock(mutex_);
    // Appended, and serve() takes the first match, so an earlier route hides a later one that
    // overlaps it. The lock allows adding routes while requests are being served.
    routes_.push_back({method, path, std::move(handler)});
}

void HttpServer::route(const std::string& method, const std::string& path, Response fixed) {
    route(method, path, [fixed](const RecordedRequest&) { return fixed; });
}

void HttpServer::fallback(RouteHandler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t HttpServer::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns at once if enough requests are already logged, and false on timeout. A logged
    // request has been read in full but not necessarily answered yet.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::accept_loop() {
    loopback::accept_until_stopped(listen_fd_, mutex_, stopping_, [this](int fd) {
        ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    });
}

// Sleeps for `d` unless the server stops first; false when it stopped.
static bool pause_for(std::mutex& m, std::condition_variable& cv, const bool& stopping, std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    // wait_for returns the predicate's value, true when stopping, hence the negation. Checking the
    // flag under the mutex means a stop() just before the wait is not missed.
    return !cv.wait_for(lock, d, [&] { return stopping; });
}

void HttpServer::serve(int fd) {
    for (;;) {
        RecordedRequest req;
        if (!read_request(fd, req)) break;
        RouteHandler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
            for (const auto& r : routes_) {
                bool method_ok = r.method == "*" || r.method == req.method;
                bool path_ok = !r.path.empty() && r.path.back() == '*'
                                   ? req.path.rfind(r.path.substr(0, r.path.size() - 1), 0) == 0
                                   : req.path == r.path;
                if (method_ok && path_ok) {
                    handler = r.handler;
                    break;
                }
            }
            if (!handler) handler = fallback_;
            cv_.notify_all();
        }
        // Runs on a copy of the handler with the lock released, so a handler may call requests()
        // or route() without deadlock, and a slow one does not hold up other connections.
        Response resp = handler ? handler(req) : Response::text("not found", 404);
        if (resp.no_response) {
            // The hour is only an upper bound; stop() cuts the wait short.
            pause_for(mutex_, cv_, stopping_, std::chrono::hours(1));
            break;
        }
        if (resp.delay_before_headers.count() > 0 && !pause_for(mutex_, cv_, stopping_, resp.delay_before_headers)) break;
        std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                           (resp.reason.empty() ? default_reason(resp.status) : resp.reason) + "\r\n";
        for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
        bool streamed = !resp.chunks.empty();
        if (!streamed) {
            head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
        }
        // A held-open whole body omits this header, so the client may take the connection for
        // reusable, though no second request is read from it. Streams carry it even when held
        // open, since the close marks their end.
        if (streamed || !resp.hold_open) head += "Connection: close\r\n";
        head += "\r\n";
        if (!wire::write_all(fd, head)) break;
        bool ok = true;
        if (streamed) {
            for (const auto& c : resp.chunks) {
                // The head is already out, so the client sees the status before the first chunk's
                // delay. A stop during a delay abandons the remaining chunks.
                if (c.delay.count() > 0 && !pause_for(mutex_, cv_, stopping_, c.delay)) {
                    ok = false;
                    break;
                }
                if (!c.data.empty() && !wire::write_all(fd, c.data)) {
                    ok = false;
                    break;
                }
            }
        } else {
            ok = wire::write_all(fd, resp.body);
        }
        if (ok && resp.hold_open) pause_for(mutex_, cv_, stopping_, std::chrono::hours(1));
        break;  // one request per connection keeps the scripted answers simple
    }
    ::shutdown(fd, SHUT_RDWR);
}

void HttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Wakes workers sleeping in pause_for(); the shutdowns below wake those blocked on a
        // socket. Both are needed, or the joins could wait for the full scripted delay.
        cv_.notify_all();
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    // Closed only after the joins, so a descriptor number cannot be reused while a worker still
    // holds it.
    for (int fd : open_fds_) ::close(fd);
    open_fds_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

int closed_port() {
    // Listening is just the way to obtain a free port number; nothing is ever accepted on it.
    auto listener = loopback::listen_on_loopback();
    ::close(listener.fd);
    return listener.port;
}

}  // namespace fakes
