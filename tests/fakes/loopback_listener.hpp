#pragma once
// The listening side every loopback fake shares: a socket on 127.0.0.1 with a port of the system's
// choice, and the loop that accepts on it until the fake stops.
#include <functional>
#include <mutex>

namespace fakes::loopback {

struct Listener {
    int fd = -1;
    int port = 0;
};

// Bound to 127.0.0.1 on an ephemeral port and listening (close-on-exec).
Listener listen_on_loopback();

// Accepts connections on `listener_fd` until `stopping` is set (read under `mutex`, at least every
// 50 ms). Each one, with TCP_NODELAY set, goes to `take` while `mutex` is held; one accepted as the
// fake stops is closed instead. Runs on the calling thread.
void accept_until_stopped(int listener_fd, std::mutex& mutex, const bool& stopping,
                          const std::function<void(int fd)>& take);

}  // namespace fakes::loopback
