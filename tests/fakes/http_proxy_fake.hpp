#pragma once
// A forwarding HTTP proxy on 127.0.0.1 (ephemeral port) for tests. It forwards plain-HTTP requests
// in absolute form ("GET http://127.0.0.1:8080/x HTTP/1.1") and tunnels CONNECT, but only to
// loopback targets: anything else is refused with 403 and never resolved or dialled. It records
// every request it was asked to forward. A silent one accepts and reads, but never answers.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct ProxiedRequest {
    std::string method;  // "GET", "POST", "CONNECT", …
    std::string target;  // as the client sent it: an absolute URL, or "host:port" for CONNECT
    std::string host;    // the target's host and port
    int port = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, Proxy-* included
    bool forwarded = false;  // false: refused (not loopback, malformed, or the target was unreachable)
    // First header with this name, case-insensitively; "" when absent.
    std::string header(const std::string& name) const;
};

class HttpProxyFake {
  public:
    HttpProxyFake();   // binds 127.0.0.1:0 and starts accepting
    ~HttpProxyFake();  // stop()
    HttpProxyFake(const HttpProxyFake&) = delete;
    HttpProxyFake& operator=(const HttpProxyFake&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"

    // Every request the proxy was asked to handle, in arrival order.
    std::vector<ProxiedRequest> requests() const;
    std::size_t forwarded_count() const;
    std::size_t connection_count() const;

    // Silent: each request is read and recorded, then never answered (the connection is held open
    // until the client goes or the fake stops), as a hung proxy does.
    void set_silent(bool silent);

    void stop();

  private:
    void accept_loop();
    void serve(int fd);
    void record(ProxiedRequest r);

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<ProxiedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::size_t connections_ = 0;
    bool stopping_ = false;
    bool silent_ = false;
};

}  // namespace fakes
