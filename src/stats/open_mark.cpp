#include "stats/open_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace stats::internal {

namespace {

// The first byte of a mark, locked for writing by its owner.
struct flock whole_mark(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    return l;
}

bool take_lock(int fd) {
    struct flock l = whole_mark(F_WRLCK);
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// True when the file behind `fd` is still the one named `path` (not removed or replaced meanwhile).
bool still_named(int fd, const fs::path& path) {
    struct stat by_fd {};
    struct stat by_name {};
    if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_name) != 0) return false;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

std::string fresh_name() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(now);
}

}  // namespace

std::optional<OpenMark> OpenMark::create(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    // A clearer that found this file before the lock was taken may hold it or have removed it:
    // then this mark is given up and another one made.
    for (int attempt = 0; attempt < 4; ++attempt) {
        fs::path path = dir / fresh_name();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (take_lock(fd) && still_named(fd, path)) return OpenMark(fd, std::move(path));
        ::close(fd);
    }
    return std::nullopt;
}

OpenMark::OpenMark(OpenMark&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

OpenMark::~OpenMark() {
    if (fd_ < 0) return;
    // Removed while still locked, so no clearer can mistake it for a left mark on the way out.
    ::unlink(path_.c_str());
    ::close(fd_);
}

std::vector<fs::path> left_marks(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // Gone meanwhile: its owner closed cleanly.
            if (errno != ENOENT) out.push_back(path);
            continue;
        }
        struct flock l = whole_mark(F_WRLCK);
        if (::fcntl(fd, F_OFD_GETLK, &l) != 0 || l.l_type == F_UNLCK) out.push_back(path);
        ::close(fd);
    }
    return out;
}

void clear_left_marks(const std::vector<fs::path>& marks) {
    for (const fs::path& path : marks) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::error_code ec;
            fs::remove(path, ec);  // a folder or an unreadable entry: removed if it can be
            continue;
        }
        // Taken by a new owner since it was found: that owner's, so kept.
        if (take_lock(fd) && still_named(fd, path)) ::unlink(path.c_str());
        ::close(fd);
    }
}

}  // namespace stats::internal
