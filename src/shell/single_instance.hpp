#pragma once
// One window per home: the first start holds a lock file in ~/.vexalo for its whole life and
// listens on a socket beside it; a second start finds the lock held, asks the first window to come
// to the front through that socket and ends. Works without a session bus.
#include <filesystem>

namespace shell::single_instance {

enum class Claim {
    First,    // this process holds the lock: it is the window of this home
    Raised,   // another window holds it and was asked to come to the front
    Unknown,  // the lock could not be taken nor checked (the folder is unusable): start anyway
};

// Takes the lock of `root` (~/.vexalo), or asks its holder to raise its window. The lock's
// descriptor is closed on exec, so a restart of the window takes it again.
Claim claim(const std::filesystem::path& root);

// The first window's listening socket once `claim` gave `First`; -1 otherwise. Each connection to
// it is one request to raise the window.
int raise_requests_fd();

// Accepts one pending request on the socket and reads its short line (or times out). True when it
// was a request to raise the window.
bool accept_raise_request();

}  // namespace shell::single_instance
