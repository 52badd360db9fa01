#pragma once
// A loopback HTTP server whose every answer is hostile in one chosen way: a compressed body that
// expands a thousandfold, an event stream or a chunked body without end, a body that trickles,
// or a head that never ends. Each answer is made as it is written (nothing of it is held whole)
// and stops when the client goes away.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct Hostile {
    enum class Kind : std::uint8_t {
        Bomb,           // `coding` ("gzip", "deflate", "br") of spaces: `compressed_bytes` sent
        EndlessEvents,  // "data: …" events of a text delta, each after `pause`, forever
        EndlessChunks,  // a chunked JSON body that never sends its last chunk
        Trickle,        // declares a large body, sends one byte each `pause`
        EndlessHead,    // header lines of 32 KB each, forever
        Small,          // the floor: a small answer of `small_body`
    };
    Kind kind = Kind::Small;
    int status = 200;
    std::string coding = "gzip";
    std::size_t compressed_bytes = std::size_t{2} << 20;  // 2 MB of gzip is about 2 GB of spaces
    std::chrono::milliseconds pause{0};
    std::string content_type = "application/json";
    std::string small_body = R"({"ok":true})";
};

class HostileServer {
  public:
    explicit HostileServer(Hostile shape);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::size_t requests() const { return requests_.load(); }
    // What the answers put on the wire so far (compressed bytes, for a bomb).
    std::uint64_t bytes_sent() const { return sent_.load(); }

  private:
    void serve(int fd);

    Hostile shape_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    bool stopping_ = false;
    std::atomic<bool> stop_flag_{false};
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    std::thread acceptor_;
};

// The peak resident size of this process so far, in MB (getrusage).
long peak_resident_mb();

}  // namespace fakes
