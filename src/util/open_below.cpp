// Opening below a folder's descriptor: openat2 with the resolve flags of the rule, and a walk of
// the components with O_NOFOLLOW where the kernel lacks openat2.
#include "util/open_below.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace util {

namespace {

int retry_open_at(int dir_fd, const char* name, int flags, mode_t mode) {
    for (;;) {
        int fd = ::openat(dir_fd, name, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd < 0 ? -errno : fd;
    }
}

// The walk: every folder on the way opened with O_NOFOLLOW, then the last component with the
// caller's flags and O_NOFOLLOW. ".." is refused: without the kernel's help it cannot be kept below
// the folder.
int open_by_walk(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
    std::vector<std::string> parts;
    for (const auto& c : relative) {
        const std::string& s = c.native();
        if (s.empty() || s == "." || s == "/") continue;
        if (s == "..") return -EXDEV;
        parts.push_back(s);
    }
    if (parts.empty()) return retry_open_at(dir_fd, ".", flags, mode);
    UniqueFd held;
    int at = dir_fd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = retry_open_at(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (next < 0) {
            // A link on the way answers ENOTDIR under O_PATH|O_DIRECTORY|O_NOFOLLOW: report it as one.
            struct stat st;
            if (next == -ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return -ELOOP;
            return next;
        }
        held = UniqueFd(next);
        at = next;
    }
    return retry_open_at(at, parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

}  // namespace

int open_at_below(int dir_fd, const fs::path& relative, int flags, mode_t mode, LinkRule rule) {
    flags |= O_CLOEXEC;
    fs::path rel = relative.empty() ? fs::path(".") : relative;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (rule == LinkRule::None) how.resolve |= RESOLVE_NO_SYMLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || errno == EAGAIN) continue;
        // ENOSYS: an older kernel; EPERM can be a seccomp filter that does not know the call.
        if (errno == ENOSYS || errno == EPERM) break;
        return -errno;
    }
    return open_by_walk(dir_fd, rel, flags, mode);
}

fs::path guarded_data_root() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home) / ".vexalo";
    return fs::path(".") / ".vexalo";
}

namespace {

std::string os_reason(int e) { return std::error_code(e, std::generic_category()).message(); }

// The components of `path` below `base`, when `path` lies strictly below it.
bool relative_below(const fs::path& base, const fs::path& path, fs::path& rel) {
    auto b = base.begin(), p = path.begin();
    for (; b != base.end(); ++b) {
        if (b->empty()) continue;  // a trailing separator
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *b) return false;
        ++p;
    }
    rel.clear();
    for (; p != path.end(); ++p)
        if (!p->empty()) rel /= *p;
    return !rel.empty();
}

}  // namespace

Result<UniqueFd> open_no_links_below(const fs::path& base, const fs::path& path, int flags, mode_t mode) {
    fs::path rel;
    if (!relative_below(base, path, rel)) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) return err(os_reason(errno));
        return UniqueFd(fd);
    }
    int base_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) return err(os_reason(errno));
    UniqueFd base_held(base_fd);
    // Non-blocking until the kind is known: a pipe planted in a file's place must not hang the
    // caller on the open.
    const bool was_nonblocking = (flags & O_NONBLOCK) != 0;
    int fd = open_at_below(base_fd, rel, flags | O_NONBLOCK, mode, LinkRule::None);
    if (fd == -ELOOP) return refused("已拒绝打开符号链接: " + utf8_lossy(path.native()));
    if (fd == -EXDEV) return refused("已拒绝打开数据目录以外的路径: " + utf8_lossy(path.native()));
    if (fd < 0) return err(os_reason(-fd));
    UniqueFd held(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return err(os_reason(errno));
    const bool wants_dir = (flags & O_DIRECTORY) != 0;
    if (!(S_ISREG(st.st_mode) || (wants_dir && S_ISDIR(st.st_mode))))
        return refused("不是普通文件，已拒绝打开: " + utf8_lossy(path.native()));
    if (!was_nonblocking) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return held;
}

Result<UniqueFd> open_data_file(const fs::path& path, int flags, mode_t mode) {
    // The data is the user's alone whatever the umask: a new file gets no group or other bits.
    return open_no_links_below(guarded_data_root(), path, flags, mode & 0700);
}

std::FILE* fopen_data_file(const fs::path& path) {
    auto fd = open_data_file(path, O_RDONLY);
    if (!fd) return nullptr;
    std::FILE* f = ::fdopen(fd->get(), "rb");
    if (f != nullptr) fd->release();
    return f;
}

Status write_data_file(const fs::path& path, std::string_view bytes) {
    auto fd = VX_TRY(open_data_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_reason(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) return err(os_reason(errno));
    return {};
}

fs::path descriptor_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // A removed file reads "/x/y (deleted)"; it names no place to judge.
    if (buf.empty() || buf.front() != '/' || buf.ends_with(" (deleted)")) return {};
    return fs::path(buf);
}

}  // namespace util
