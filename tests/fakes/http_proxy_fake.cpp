/*
 * Relays HTTP between a client and a loopback target, and keeps a log of what was asked. One
 * thread accepts connections and starts a worker for each; the worker reads one request head,
 * works out host and port, checks and dials the target, then copies bytes both ways until one side
 * ends. The log, the socket list and the flags are shared under mutex_. Sockets listed in
 * open_fds_ are only shut down by workers; stop() closes them after the threads are joined.
 */
#include "fakes/http_proxy_fake.hpp"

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

bool loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Splits "host:port" / "[v6]:port"; false when the port is missing or not a number.
bool split_authority(const std::string& authority, int default_port, std::string& host, int& port) {
    std::string rest = authority;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:8080" the bracket closes at index 4, so host becomes "::1" and ":8080" is
        // left for the port.
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (rest.empty()) {
            port = default_port;
            return port > 0;
        }
        if (rest.front() != ':') return false;
        rest = rest.substr(1);
    } else {
        // With no colon, rfind gives npos and substr keeps the whole text as host. The default
        // port then decides: 80 succeeds, while the 0 passed for CONNECT makes a missing port a
        // failure.
        std::size_t colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon == std::string::npos) {
            port = default_port;
            return port > 0 && !host.empty();
        }
        rest = rest.substr(colon + 1);
    }
    // At most five digits reach stoi, so it cannot overflow; "99999" gets through here and is
    // turned down by the range check below.
    if (rest.empty() || rest.size() > 5 || !std::all_of(rest.begin(), rest.end(), ::isdigit)) return false;
    port = std::stoi(rest);
    return !host.empty() && port > 0 && port < 65536;
}

int dial_loopback(const std::string& host, int port) {
    bool v6 = host == "::1";
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes.
void pump(int a, int b) {
    char buf[16384];
    for (;;) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 200 ms timeout only makes the loop poll again; an idle connection is not dropped. An
        // error from poll ends the relay.
        if (::poll(p, 2, 200) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors are read as well, so that recv reports them as 0 or -1 and the
            // relay ends. One side closing ends both directions; there is no half-closed state.
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                if (!wire::write_all(i == 0 ? b : a, std::string_view(buf, static_cast<std::size_t>(n))))
                    return;
            }
        }
    }
}

const char* kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

std::string ProxiedRequest::header(const std::string& name) const {
    return wire::header_value(headers, name);
}

HttpProxyFake::HttpProxyFake() {
    auto listener = loopback::listen_on_loopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    // Started last, because the new thread reads listen_fd_ at once. By the time the constructor
    // body runs, the mutex and the lists it uses are constructed too.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpProxyFake::~HttpProxyFake() {
    stop();
}

std::string HttpProxyFake::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ProxiedRequest> HttpProxyFake::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpProxyFake::forwarded_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [](const ProxiedRequest& r) { return r.forwarded; }));
}

std::size_t HttpProxyFake::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void HttpProxyFake::record(ProxiedRequest r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
}

void HttpProxyFake::accept_loop() {
    // Each accepted socket is listed in open_fds_ as its worker starts, which lets stop() wake a
    // worker blocked in recv.
    loopback::accept_until_stopped(listen_fd_, mutex_, stopping_, [this](int fd) {
        ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    });
}

void HttpProxyFake::serve(int fd) {
    // rest receives bytes that arrived after the head: the start of a body, or early tunnel data.
    // They must be passed on before pump() starts, since pump() only sees what is still in the
    // socket.
    std::string head, rest;
    if (!wire::read_head(fd, head, rest)) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    wire::RequestHead request;
    if (!wire::parse_head(head, request)) {
        wire::write_all(fd, kBadRequest);
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    ProxiedRequest req;
    req.method = request.method;
    req.target = request.target;
    const std::string& version = request.version;
    req.headers = request.headers;
    bool silent = false;
    {
        std::lock_guard lock(mutex_);
        silent = silent_;
    }
    // Recorded before the blocking read, so a test can see the request while its client is still
    // waiting. The flag is sampled once per connection, so a later set_silent(false) does not
    // revive this one.
    if (silent) {
        record(req);
        // Reads (and drops) whatever comes until the client closes or stop() shuts the socket.
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return;
    }
    std::vector<std::string> forwarded_header_lines;
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
        std::string lname = wire::lower(request.headers[i].first);
        // These headers concern the connection to the proxy, not the target. The index i pairs
        // each parsed header with its raw line, so lines that stay are forwarded as received.
        if (lname.rfind("proxy-", 0) != 0 && lname != "connection" && lname != "keep-alive")
            forwarded_header_lines.push_back(request.header_lines[i]);
    }

    // Where to, and what the target is to receive first.
    std::string first_bytes;
    bool tunnel = req.method == "CONNECT";
    bool parsed = false;
    if (tunnel) {
        parsed = split_authority(req.target, 0, req.host, req.port);
    } else if (wire::lower(req.target).rfind("http://", 0) == 0) {
        std::string after = req.target.substr(7);
        std::size_t slash = after.find_first_of("/?");
        std::string authority = after.substr(0, slash);
        std::string origin_form = slash == std::string::npos ? "/" : after.substr(slash);
        if (!origin_form.empty() && origin_form.front() == '?') origin_form = "/" + origin_form;
        parsed = split_authority(authority, 80, req.host, req.port);
        first_bytes = req.method + " " + origin_form + " " + version + "\r\n";
        for (const std::string& line : forwarded_header_lines) first_bytes += line + "\r\n";
        // Asks the target to close after its answer, which is what lets pump() finish.
        first_bytes += "Connection: close\r\n\r\n";
    }
    if (!parsed) {
        record(req);
        wire::write_all(fd, kBadRequest);
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    if (!loopback_host(req.host)) {
        record(req);
        wire::write_all(fd, kForbidden);
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    int target = dial_loopback(req.host, req.port);
    if (target < 0) {
        record(req);
        wire::write_all(fd, kBadGateway);
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    req.forwarded = true;
    // Logged before any byte is relayed, so a client that has its answer will find the request
    // already in requests().
    record(req);
    {
        std::lock_guard lock(mutex_);
        // The stopping check and the listing share one lock. If stop() has already walked
        // open_fds_, nobody would shut this socket down later and joining the worker could hang,
        // so it is closed here instead.
        if (stopping_) {
            ::close(target);
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        open_fds_.push_back(target);
    }
    bool ok = tunnel ? wire::write_all(fd, "HTTP/1.1 200 Connection Established\r\n\r\n")
                     : wire::write_all(target, first_bytes);
    if (ok && (rest.empty() || wire::write_all(target, rest))) pump(fd, target);
    ::shutdown(target, SHUT_RDWR);
    ::shutdown(fd, SHUT_RDWR);
}

void HttpProxyFake::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void HttpProxyFake::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mutex_, because workers need it to finish. The acceptor goes first
    // since it appends to workers_, and the descriptors are closed last so that no running worker
    // can touch a reused number.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    for (int fd : open_fds_) ::close(fd);
    open_fds_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace fakes
