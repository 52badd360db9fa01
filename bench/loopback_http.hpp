#pragma once
// The loopback model server of the stream benches: a socket on 127.0.0.1 whose connections are
// served concurrently on kept worker threads, and the reading of one request. Header only, so each bench
// stays one source file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/loopback_listener.hpp"

namespace bench_loopback {

// Listens on 127.0.0.1 at a port of the system's choice; every accepted connection goes to `serve`
// (which closes it) on a worker thread of its own. Workers are kept for the next connection and a
// new one is started only when all are busy, so connections are answered concurrently, like a real
// provider's, without a thread started and torn down per request: in this process that would add
// the fake's thread set-up and the stack release on exit (a TLB flush on every core the engine's
// threads run on) to the figure being measured. The server lives as long as the process.
class Server {
  public:
    explicit Server(std::function<void(int fd)> serve) : pool_(std::make_shared<Pool>()) {
        const fakes::loopback::Listener listener = fakes::loopback::listen_on_loopback();
        fd_ = listener.fd;
        port_ = listener.port;
        pool_->serve = std::move(serve);
        std::thread([fd = fd_, pool = pool_] {
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                pool->hand_over(c);
            }
        }).detach();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    struct Pool : std::enable_shared_from_this<Pool> {
        std::function<void(int fd)> serve;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<int> waiting;
        int idle = 0;

        void hand_over(int c) {
            std::unique_lock lock(mutex);
            waiting.push_back(c);
            if (idle > static_cast<int>(waiting.size()) - 1) {
                wake.notify_one();
                return;
            }
            lock.unlock();
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        }
        void work() {
            std::unique_lock lock(mutex);
            for (;;) {
                ++idle;
                wake.wait(lock, [&] { return !waiting.empty(); });
                --idle;
                int c = waiting.front();
                waiting.pop_front();
                lock.unlock();
                serve(c);
                lock.lock();
            }
        }
    };
    std::shared_ptr<Pool> pool_;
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
