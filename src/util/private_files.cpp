/*
 * Makes new folders with owner-only modes and strips group and other access from an existing tree.
 * Creation recurses upward to the nearest existing folder and makes the missing ones on the way
 * back. Tightening checks the root's type and owner, closes the root, then hands each entry below
 * to an nftw callback. That callback shares a counter and an exempt name with its caller through
 * file-level variables, so walks are serialised by a mutex.
 */
#include "util/private_files.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace util {

void create_private_directories(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (path.empty()) return;
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) ec = std::error_code(ENOTDIR, std::generic_category());
        return;
    }
    // The parent of "/" is "/" itself, and the second test ends the recursion there.
    if (path.has_parent_path() && path.parent_path() != path) {
        create_private_directories(path.parent_path(), ec);
        if (ec) return;
    }
    // EEXIST is accepted because another process may create the folder after the stat. It also
    // covers a trailing slash: for "a/b/" the parent step has already made "a/b".
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
}

Status create_private_directories(const fs::path& path) {
    std::error_code ec;
    create_private_directories(path, ec);
    if (ec) return err(path.string() + ": " + ec.message());
    return {};
}

namespace {

std::atomic<std::size_t> changed_count{0};
// nftw passes no user argument to its callback, so the name has to travel this way.
std::string walk_keep_name;  // set for one walk, under the walk's mutex

int tighten(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_SL || type == FTW_SLN || st->st_uid != ::geteuid()) return FTW_CONTINUE;
    mode_t want = st->st_mode & 07777;
    if (type == FTW_D || type == FTW_DP || type == FTW_DNR) {
        want = 0700;
    } else if (S_ISREG(st->st_mode)) {
        const char* slash = std::strrchr(path, '/');
        if (!walk_keep_name.empty() && walk_keep_name == (slash ? slash + 1 : path)) return FTW_CONTINUE;
        // Owner bits stay as they were: 0644 becomes 0600 and 0755 becomes 0700.
        want &= 0700;
    } else {
        return FTW_CONTINUE;  // sockets and fifos keep the modes their makers chose
    }
    // The second branch reads the errno fchmodat has just left, so no call may come between them.
    // An entry whose mode cannot be changed is not counted, and the walk goes on.
    if (want != (st->st_mode & 07777) && ::fchmodat(AT_FDCWD, path, want, AT_SYMLINK_NOFOLLOW) == 0)
        changed_count.fetch_add(1, std::memory_order_relaxed);
    else if (want != (st->st_mode & 07777) && errno == ENOTSUP && ::chmod(path, want) == 0)
        changed_count.fetch_add(1, std::memory_order_relaxed);
    return FTW_CONTINUE;
}

}  // namespace

std::size_t make_private(const fs::path& root, std::string_view keep_name) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
    // Only one walk at a time counts into the shared counter: start-up walks from one thread.
    static std::mutex walking;
    std::lock_guard lock(walking);
    changed_count.store(0);
    walk_keep_name = std::string(keep_name);
    // The root first, so the tree is closed to others before the walk reaches its far end.
    if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) == 0) changed_count.fetch_add(1);
    ::nftw(root.c_str(), tighten, 32, FTW_PHYS | FTW_ACTIONRETVAL);
    return changed_count.load();
}

void make_private_in_background(const fs::path& root, std::string_view keep_name) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) (void)::chmod(root.c_str(), 0700);
    // The name is copied into the thread because the caller's view may end before the walk does.
    std::thread([root, keep = std::string(keep_name)] { make_private(root, keep); }).detach();
}

}  // namespace util
