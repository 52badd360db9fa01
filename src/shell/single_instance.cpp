#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace shell::single_instance {

namespace {

constexpr char kRaise[] = "raise\n";

int listening = -1;

bool socket_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Sends the raise request to the window that holds the lock; waits at most a second for it.
void ask_to_raise(const fs::path& socket_path) {
    sockaddr_un addr{};
    if (!socket_address(socket_path, addr)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)::send(fd, kRaise, sizeof kRaise - 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 1000);  // the window answers by closing
    }
    ::close(fd);
}

void listen_on(const fs::path& socket_path) {
    sockaddr_un addr{};
    if (!socket_address(socket_path, addr)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // The lock is ours, so a socket file left there belongs to an ended window.
    ::unlink(socket_path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    (void)::chmod(socket_path.c_str(), 0600);
    listening = fd;
}

}  // namespace

Claim claim(const fs::path& root) {
    if (!util::create_private_directories(root)) return Claim::Unknown;
    const fs::path lock_path = root / "window.lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Claim::Unknown;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        if (!held) return Claim::Unknown;
        ask_to_raise(root / "window.sock");
        return Claim::Raised;
    }
    // Held until the process ends (or execs itself for a restart): never closed here.
    listen_on(root / "window.sock");
    return Claim::First;
}

int raise_requests_fd() {
    return listening;
}

bool accept_raise_request() {
    if (listening < 0) return false;
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Only a process of this user reaches the socket (0600 in a 0700 folder); still, the line is
    // read with a short wait so a silent peer cannot hold the window's loop.
    char buf[16] = {};
    pollfd p{fd, POLLIN, 0};
    ssize_t n = 0;
    if (::poll(&p, 1, 200) > 0) n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    ::close(fd);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == std::string_view(kRaise, sizeof kRaise - 1);
}

}  // namespace shell::single_instance
