/*
 * Answers HTTP requests over raw loopback sockets with one misbehaving shape, fixed at
 * construction: compressed bombs, bodies or heads that do not end, or a very slow body. An accept
 * thread starts one worker per connection; the worker reads a request, writes the answer by hand
 * and adds the bytes sent to a shared counter. Endless answers run until a send fails or the stop
 * flag is set. The destructor sets that flag and shuts the sockets down to free blocked workers
 * before joining them.
 */
#include "fakes/hostile_server.hpp"

#include <brotli/encode.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "fakes/loopback_listener.hpp"

namespace fakes {

namespace {

// Loops because one `send` may take only part of the data, and counts each part as it goes out.
// MSG_NOSIGNAL turns a client that hung up into a false return; without it SIGPIPE could end the
// test process.
bool send_all(int fd, std::string_view data, std::atomic<std::uint64_t>& counter) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        counter += static_cast<std::uint64_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one request's head and its declared body (the answer does not depend on it).
bool read_request(int fd) {
    std::string in;
    char buf[8192];
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // Header names are case-insensitive, so the search runs on a lower-cased copy of the head. The
    // 15 added below is the length of "content-length:", and `strtoull` skips the space after it.
    std::string lower = in.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos)
        length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    // Part of the body may have come with the head: 120 bytes read with the blank line found at 96
    // leave 120 - 96 - 4 = 20 body bytes already in hand.
    std::size_t have = in.size() - end - 4;
    while (have < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// One mebibyte of input shared by the compressors and by the checksums in `zlib_tail`, which must
// be computed over the very bytes that were compressed.
const std::string kSpaces(1 << 20, ' ');

// Spaces in zlib's gzip or zlib form, made once per form: the stream's head with its first block of
// spaces, one block that repeats (a full flush resets the compressor, so every later block of the same
// spaces comes out byte for byte the same), and a tail that ends the stream after any number of
// blocks. Compressing live cost seconds of CPU per answer, most of it for bytes that sat unread in
// the sockets' buffers, and a loaded machine stretched that past the limits the tests time.
struct ZlibBomb {
    std::string head;   // the form's header and the first block
    std::string block;  // each further block
    bool ok = false;
};

std::string deflate_spaces(z_stream& z, int flush) {
    std::string out;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kSpaces.data()));
    z.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(kSpaces.size());
    // A full output buffer means zlib may hold more, so the loop goes on until a call leaves room
    // to spare and the input is used up.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    return out;
}

ZlibBomb make_zlib_bomb(int window_bits) {
    ZlibBomb bomb;
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return bomb;
    bomb.head = deflate_spaces(z, Z_FULL_FLUSH);
    bomb.block = deflate_spaces(z, Z_FULL_FLUSH);
    // A third block is compared with the second to prove that repeating is valid. If they differ,
    // or the setup failed, `ok` stays false and `zlib_bomb` sends no body.
    bomb.ok = !bomb.block.empty() && deflate_spaces(z, Z_FULL_FLUSH) == bomb.block;
    deflateEnd(&z);
    return bomb;
}

// The end of a stream of `blocks` blocks of spaces: an empty last block and the form's check.
std::string zlib_tail(int window_bits, std::size_t blocks) {
    // The length is given because the second byte is a NUL, which would end a plain C string. A
    // full flush leaves the stream on a byte boundary, so these bytes can simply follow the last
    // block.
    std::string tail("\x03\x00", 2);
    const auto* data = reinterpret_cast<const Bytef*>(kSpaces.data());
    const auto size = static_cast<z_off_t>(kSpaces.size());
    // gzip stores its trailer low byte first and zlib high byte first: 0x01020304 goes out as 04
    // 03 02 01 when `little` is set, else as 01 02 03 04.
    auto push = [&](std::uint32_t v, bool little) {
        for (int i = 0; i < 4; ++i) tail += static_cast<char>((v >> (little ? 8 * i : 24 - 8 * i)) & 0xff);
    };
    if (window_bits > 15) {
        uLong one = crc32(0, data, static_cast<uInt>(size)), crc = one;
        // Combining extends the checksum by one more block without reading the spaces again. It
        // starts at 1 because `crc` already covers the first block.
        for (std::size_t i = 1; i < blocks; ++i) crc = crc32_combine(crc, one, size);
        push(static_cast<std::uint32_t>(crc), true);
        // gzip keeps the plain length modulo 2^32, which the cast provides: 4096 blocks of 1 MiB
        // give 0.
        push(static_cast<std::uint32_t>(blocks * kSpaces.size()), true);
    } else {
        uLong one = adler32(1, data, static_cast<uInt>(size)), sum = one;
        for (std::size_t i = 1; i < blocks; ++i) sum = adler32_combine(sum, one, size);
        push(static_cast<std::uint32_t>(sum), false);
    }
    return tail;
}

// Sends a stream of spaces until `limit` compressed bytes went out, then ends it properly.
void zlib_bomb(int fd, int window_bits, std::size_t limit, std::atomic<std::uint64_t>& sent,
               const std::atomic<bool>& stop) {
    // Both forms are built on the first call, whichever is asked for. Initialisation of local
    // statics is thread-safe, so workers can arrive here together.
    static const ZlibBomb gzip = make_zlib_bomb(31), zlib = make_zlib_bomb(15);
    const ZlibBomb& bomb = window_bits > 15 ? gzip : zlib;
    if (!bomb.ok || !send_all(fd, bomb.head, sent)) return;
    // The head already holds one block, so counting starts at 1; the tail's checksum and length
    // are right only if `blocks` matches what was sent.
    std::size_t blocks = 1, written = bomb.head.size();
    while (written < limit && !stop) {
        if (!send_all(fd, bomb.block, sent)) return;
        written += bomb.block.size();
        ++blocks;
    }
    send_all(fd, zlib_tail(window_bits, blocks), sent);
}

void brotli_bomb(int fd, std::size_t limit, std::atomic<std::uint64_t>& sent, const std::atomic<bool>& stop) {
    BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (enc == nullptr) return;
    BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, 5);
    std::size_t written = 0;
    bool ok = true;
    auto drain = [&] {
        const std::uint8_t* out = nullptr;
        std::size_t n = 0;
        // `n` starts at zero, which asks the encoder for whatever output it has. The pointer
        // refers to the encoder's own memory, so the bytes are sent before the encoder is called
        // again.
        while (ok && (out = BrotliEncoderTakeOutput(enc, &n)) != nullptr && n > 0) {
            ok = send_all(fd, std::string_view(reinterpret_cast<const char*>(out), n), sent);
            written += n;
        }
    };
    while (ok && written < limit && !stop) {
        std::size_t avail_in = kSpaces.size();
        auto* next_in = reinterpret_cast<const std::uint8_t*>(kSpaces.data());
        // No output space is offered, so the encoder keeps its output inside until `drain` takes
        // it.
        std::size_t avail_out = 0;
        while (ok && avail_in > 0) {
            if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_PROCESS, &avail_in, &next_in, &avail_out,
                                             nullptr, nullptr))
                ok = false;
            drain();
        }
    }
    std::size_t avail_in = 0, avail_out = 0;
    const std::uint8_t* next_in = nullptr;
    // Finishing can take several rounds, since the encoder is not finished until its pending
    // output has been taken.
    while (ok && !BrotliEncoderIsFinished(enc)) {
        if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, nullptr,
                                         nullptr))
            break;
        drain();
    }
    BrotliEncoderDestroyInstance(enc);
}

// Sleeps in slices of at most 20 ms, so a long pause does not hold up the destructor's join. A
// zero pause returns at once.
void sleep_for(std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
    auto until = std::chrono::steady_clock::now() + pause;
    while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(20)));
}

}  // namespace

// Linux reports `ru_maxrss` in KiB, hence the division. It is the peak of the whole process and
// never falls, so it includes whatever ran earlier.
long peak_resident_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

HostileServer::HostileServer(Hostile shape) : shape_(std::move(shape)) {
    loopback::Listener l = loopback::listen_on_loopback();
    listen_fd_ = l.fd;
    port_ = l.port;
    // Started last, because the thread uses `listen_fd_` as soon as it runs.
    acceptor_ = std::thread([this] {
        loopback::accept_until_stopped(listen_fd_, mutex_, stopping_, [this](int fd) {
            fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        });
    });
}

HostileServer::~HostileServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stop_flag_ = true;
        // Shutdown wakes workers blocked in `recv` or `send` but keeps the descriptor numbers
        // taken. They are closed after the joins, so no worker can touch a number that has been
        // reused.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread adds to `workers_`, so it must have ended before that list is walked.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
}

std::string HostileServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HostileServer::serve(int fd) {
    while (!stop_flag_ && read_request(fd)) {
        ++requests_;
        const Hostile& s = shape_;
        std::string head = "HTTP/1.1 " + std::to_string(s.status) + " Hostile\r\nContent-Type: " + s.content_type +
                           "\r\n";
        switch (s.kind) {
            case Hostile::Kind::Small:
                head += "Content-Length: " + std::to_string(s.small_body.size()) + "\r\n\r\n";
                if (!send_all(fd, head + s.small_body, sent_)) return;
                continue;  // keep-alive: the next request on this connection
            case Hostile::Kind::Bomb:
                head += "Content-Encoding: " + s.coding + "\r\nConnection: close\r\n\r\n";
                if (!send_all(fd, head, sent_)) return;
                if (s.coding == "br") {
                    brotli_bomb(fd, s.compressed_bytes, sent_, stop_flag_);
                } else {
                    zlib_bomb(fd, s.coding == "gzip" ? 31 : 15, s.compressed_bytes, sent_, stop_flag_);
                }
                break;
            case Hostile::Kind::EndlessEvents: {
                head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
                if (!send_all(fd, head, sent_)) return;
                std::string event = R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
                                    std::string(200, 'x') + "\"}}]}\n\n";
                std::string batch;
                // Without a pause 256 events go out per send, for volume; with one, each event is
                // sent alone so the pause falls between events.
                for (int i = 0; i < (s.pause.count() > 0 ? 1 : 256); ++i) batch += event;
                while (!stop_flag_ && send_all(fd, batch, sent_)) sleep_for(s.pause, stop_flag_);
                break;
            }
            case Hostile::Kind::EndlessChunks: {
                head += "Transfer-Encoding: chunked\r\n\r\n";
                if (!send_all(fd, head, sent_)) return;
                // Chunk sizes are hexadecimal, so "10000" announces the 65536 spaces that follow.
                // The closing zero-size chunk is not sent.
                std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
                while (!stop_flag_ && send_all(fd, chunk, sent_)) sleep_for(s.pause, stop_flag_);
                break;
            }
            case Hostile::Kind::Trickle:
                head += "Content-Length: 100000000\r\n\r\n";
                if (!send_all(fd, head, sent_)) return;
                while (!stop_flag_ && send_all(fd, " ", sent_)) sleep_for(s.pause, stop_flag_);
                break;
            case Hostile::Kind::EndlessHead: {
                // Writes its own status line and ignores `head`. The blank line that would end the
                // headers is never sent, so the client keeps reading 32 KiB header lines.
                if (!send_all(fd, "HTTP/1.1 200 OK\r\n", sent_)) return;
                std::string line = "X-Pad: " + std::string(32 << 10, 'a') + "\r\n";
                while (!stop_flag_ && send_all(fd, line, sent_)) sleep_for(s.pause, stop_flag_);
                break;
            }
        }
        return;
    }
}

}  // namespace fakes
