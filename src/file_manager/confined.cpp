// Acting on judged paths through descriptors. The policy judges a comparison form, which has no
// link in it; the work then starts from the descriptor of the allowed root that holds it, finds
// the entry's folder from there and checks that the folder found is the folder judged, so a folder
// swapped for a link in between (inside the root or out of it) stops the work instead of carrying
// it elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "file_manager/detail.hpp"
#include "file_manager/file_manager.hpp"

namespace file_manager {

namespace {

std::string system_reason(int code) { return std::strerror(code); }

std::size_t component_count(const fs::path& p) {
    std::size_t n = 0;
    for (const auto& c : p)
        if (!c.empty()) ++n;
    return n;
}

// The components of `path` after those of `base`, which must be a prefix of it.
fs::path components_below(const fs::path& base, const fs::path& path) {
    std::size_t skip = component_count(base);
    fs::path rel;
    for (const auto& c : path) {
        if (c.empty()) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        rel /= c;
    }
    return rel;
}

// An absolute path opened with no link anywhere on its way. -errno on failure.
int open_without_links(const fs::path& absolute, int flags, mode_t mode = 0) {
    int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return -errno;
    util::UniqueFd held(top);
    return util::open_at_below(top, absolute.relative_path(), flags, mode, util::LinkRule::None);
}

// The folders of `rel` below `dir_fd`, each opened without following it and made when missing.
int make_folders_at(int dir_fd, const fs::path& rel) {
    util::UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!current) return -errno;
    for (const auto& c : rel) {
        const std::string& name = c.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") return -EXDEV;
        int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
            next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int e = errno;
            struct stat st;
            if (e == ENOTDIR && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return -ELOOP;
            return -e;
        }
        current = util::UniqueFd(next);
    }
    return current.release();
}

// A failed open: a link where the judged path had none, or a way out of the root, is the race
// refusal; anything else the system's reason.
util::Error open_failure(int negative_errno, const fs::path& canonical) {
    int e = -negative_errno;
    if (e == ELOOP || e == EXDEV) return util::err(changed_after_check_text(canonical));
    return util::err(system_reason(e));
}

}  // namespace

std::string changed_after_check_text(const fs::path& path) {
    return "路径在检查后发生了变化，已拒绝操作: " + path_to_string(path);
}

util::Result<fs::path> allowed_root_of(const fs::path& canonical) {
    auto lists = VX_TRY(load_access_lists());
    std::optional<fs::path> best;
    auto consider = [&](const std::vector<fs::path>& roots) {
        for (const auto& r : roots)
            if (path_in_roots(canonical, {r}) && (!best || component_count(r) > component_count(*best))) best = r;
    };
    consider(lists.default_allowed_roots);
    consider(lists.runtime_allowed_roots);
    consider(implicit_allowed_roots());
    consider(detail::call_allowed_paths());
    if (best) return *best;
    if (lists.allow_all_directories) return fs::path("/");
    VX_TRY(ensure_path_allowed(canonical));
    return fs::path("/");
}

util::Result<HeldEntry> hold_allowed_entry(const fs::path& canonical, bool create_folders) {
    fs::path parent = canonical.parent_path();
    std::string name = canonical.filename().native();
    if (!canonical.is_absolute() || name.empty() || name == "." || name == ".." || parent == canonical)
        return util::err("无法获取父目录");
    fs::path root = VX_TRY(allowed_root_of(canonical));
    util::UniqueFd folder;
    if (paths_equal(root, canonical) || !path_in_roots(parent, {root})) {
        // The root itself: its folder lies outside every root and is reached with no link on the way.
        int fd = create_folders ? -ENOENT : open_without_links(parent, O_PATH | O_DIRECTORY);
        if (create_folders) {
            int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (top < 0) return util::err(system_reason(errno));
            util::UniqueFd held(top);
            fd = make_folders_at(top, parent.relative_path());
        }
        if (fd < 0) return open_failure(fd, canonical);
        folder = util::UniqueFd(fd);
    } else {
        // A root that does not exist yet (an implicit one before its first use) is made from its
        // nearest existing folder, one component at a time.
        fs::path start = root;
        int start_fd = open_without_links(start, O_PATH | O_DIRECTORY);
        while (start_fd == -ENOENT && create_folders && start.has_relative_path()) {
            start = start.parent_path();
            start_fd = open_without_links(start, O_PATH | O_DIRECTORY);
        }
        if (start_fd < 0) return open_failure(start_fd, canonical);
        util::UniqueFd held(start_fd);
        fs::path rel = components_below(start, parent);
        int fd = util::open_at_below(start_fd, rel, O_PATH | O_DIRECTORY, 0, util::LinkRule::Beneath);
        if (fd == -ENOENT && create_folders) fd = make_folders_at(start_fd, rel);
        if (fd < 0) return open_failure(fd, canonical);
        folder = util::UniqueFd(fd);
    }
    // The folder found must be the one that was judged; a link followed anywhere shows here.
    fs::path real = util::descriptor_path(folder.get());
    if (real.empty() || !paths_equal(real, parent)) return util::err(changed_after_check_text(canonical));
    return HeldEntry{std::move(folder), std::move(name)};
}

util::Result<util::UniqueFd> open_allowed(const fs::path& canonical, int flags, mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!(flags & O_CREAT)) mode = 0;
    fs::path root = VX_TRY(allowed_root_of(canonical));
    if (paths_equal(root, canonical)) {
        int fd = open_without_links(canonical, flags, mode);
        if (fd < 0) return open_failure(fd, canonical);
        return util::UniqueFd(fd);
    }
    auto held = VX_TRY(hold_allowed_entry(canonical));
    for (;;) {
        int fd = ::openat(held.folder.get(), held.name.c_str(), flags, mode);
        if (fd >= 0) return util::UniqueFd(fd);
        int e = errno;
        if (e == EINTR) continue;
        struct stat st;
        // A link in the entry's place: the judged path had none there.
        if ((e == ELOOP || e == ENOTDIR) &&
            ::fstatat(held.folder.get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return util::err(changed_after_check_text(canonical));
        return util::err(system_reason(e));
    }
}

util::Status remove_entry_at(int dir_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::err(system_reason(errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return util::err(system_reason(errno));
        return {};
    }
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return util::err(system_reason(errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        int e = errno;
        ::close(fd);
        return util::err(system_reason(e));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    for (const auto& n : names) {
        if (auto s = remove_entry_at(::dirfd(d), n); !s) {
            ::closedir(d);
            return s;
        }
    }
    ::closedir(d);
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return util::err(system_reason(errno));
    return {};
}

}  // namespace file_manager
