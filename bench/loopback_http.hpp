#pragma once
// The loopback model server of the stream benches: a socket on 127.0.0.1 whose connections are
// each served on a thread of their own, and the reading of one request. Header only, so each bench
// stays one source file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "fakes/loopback_listener.hpp"

namespace bench_loopback {

// Listens on 127.0.0.1 at a port of the system's choice; every accepted connection goes to `serve`
// on a detached thread (which closes it). The server lives as long as the process.
class Server {
  public:
    explicit Server(std::function<void(int fd)> serve) {
        const fakes::loopback::Listener listener = fakes::loopback::listen_on_loopback();
        fd_ = listener.fd;
        port_ = listener.port;
        std::thread([fd = fd_, serve = std::move(serve)] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                std::thread(serve, c).detach();
            }
        }).detach();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1, port_ = 0;
};

// One request as sent: the head and as much body as its Content-Length names (none without one).
// Shorter when the peer stops sending first.
inline std::string read_request(int fd) {
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        auto head = in.find("\r\n\r\n");
        if (head != std::string::npos && need == std::string::npos) {
            std::string lower = in.substr(0, head);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            auto cl = lower.find("content-length:");
            need =
                head + 4 + (cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10));
        }
    }
    return in;
}

// The body of a request read by `read_request`.
inline std::string request_body(const std::string& request) {
    auto head = request.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : request.substr(head + 4);
}

}  // namespace bench_loopback
