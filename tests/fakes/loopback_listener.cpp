#include "fakes/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fakes::loopback {

Listener listen_on_loopback() {
    Listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(l.fd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
    return l;
}

void accept_until_stopped(int listener_fd, std::mutex& mutex, const bool& stopping,
                          const std::function<void(int fd)>& take) {
    for (;;) {
        pollfd p{listener_fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 50);
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        if (rc <= 0) continue;
        int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Checked again because the stop may have come since the first check. `take` runs under
        // this lock, so it must not lock the mutex itself.
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        take(fd);
    }
}

}  // namespace fakes::loopback
