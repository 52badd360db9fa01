// Copies of folders for the tools, made entry by entry from open folders.
#include "tools/folder_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_manager/file_manager.hpp"
#include "tools/paths.hpp"
#include "util/unique_fd.hpp"

namespace tools {

namespace {

// Checks that a folder copy makes sense, then merges a source tree into a destination tree.
// copy_dir_recursive turns the two paths into open descriptors and hands them to copy_dir_at,
// which copies one folder level and calls itself for each subfolder. From there on entries are
// reached by name from a folder descriptor, and the paths passed along serve error messages. The
// first error ends the whole copy, and what was already written stays. The copy functions do not
// call validate_copy_destination, so a caller that needs its check must run it first.
bool below_or_equal(const fs::path& base, const fs::path& path) {
    return file_manager::path_in_roots(path, {base});
}

std::string copy_error_text(int code) { return std::strerror(code); }

}  // namespace

util::Status validate_copy_destination(const fs::path& source, const fs::path& destination) {
    auto src = VX_TRY(canonicalize_for_comparison(source));
    auto dst = VX_TRY(canonicalize_for_comparison(destination));
    if (file_manager::paths_equal(src, dst))
        return util::err("源路径与目标路径相同: " + file_manager::path_to_string(src));
    std::error_code ec;
    // Copying /a to /a/b would list the destination as an entry of the source and descend into its
    // own output. A source that is not a folder skips this check.
    if (fs::is_directory(src, ec) && below_or_equal(src, dst))
        return util::err("目标路径位于源目录内部: " + file_manager::path_to_string(dst) + " 在 " +
                         file_manager::path_to_string(src) + " 内");
    return {};
}

// Every entry is reached from its folder's descriptor without following it: files are written
// with O_NOFOLLOW and folders already present as links are refused, so neither a merge into an
// existing tree nor a folder swapped for a link during the copy can read or write out of the trees.
util::Status copy_dir_at(int source_fd, const fs::path& source, int destination_folder_fd,
                         const std::string& destination_name, const fs::path& destination) {
    struct stat dst_st;
    const char* dname = destination_name.c_str();
    if (::fstatat(destination_folder_fd, dname, &dst_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(dst_st.st_mode))
        return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(destination));
    // EEXIST is accepted so that a copy merges into a folder already there, and so that the name
    // "." works. A regular file of that name also gets past here, but the O_DIRECTORY open below
    // refuses it.
    if (::mkdirat(destination_folder_fd, dname, 0777) != 0 && errno != EEXIST)
        return util::err("创建目标目录失败: " + copy_error_text(errno));
    int dst = ::openat(destination_folder_fd, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dst < 0) {
        // Saved first because the fstatat below can overwrite errno. That second look tells a link
        // put there since the first check from other failures.
        int code = errno;
        if (::fstatat(destination_folder_fd, dname, &dst_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(dst_st.st_mode))
            return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(destination));
        return util::err("创建目标目录失败: " + copy_error_text(code));
    }
    util::UniqueFd dst_held(dst);
    // closedir closes the descriptor it was given, so the listing gets a duplicate and source_fd
    // stays open for the lookups below and for its owner.
    int listed = ::fcntl(source_fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (d == nullptr) {
        int code = errno;
        // A failed fdopendir does not take over the descriptor, so it is still ours to close.
        if (listed >= 0) ::close(listed);
        return util::err("读取源目录失败 " + file_manager::path_to_string(source) + ": " + copy_error_text(code));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    // A duplicated descriptor shares its position: start from the first entry whatever was read.
    ::rewinddir(d);
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) return util::err("读取目录条目失败: " + copy_error_text(errno));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        fs::path entry = source / name;
        fs::path target = destination / name;
        struct stat st;
        if (::fstatat(source_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return util::err("读取条目元信息失败 " + file_manager::path_to_string(entry) + ": " + copy_error_text(errno));
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(source_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                int code = errno;
                // The entry was a folder at the fstatat above, so either code here means it was
                // replaced in between.
                if (code == ENOTDIR || code == ELOOP)
                    return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(entry));
                return util::err("读取源目录失败 " + file_manager::path_to_string(entry) + ": " + copy_error_text(code));
            }
            util::UniqueFd child_held(child);
            VX_TRY(copy_dir_at(child, entry, dst, name, target));
        } else if (S_ISLNK(st.st_mode)) {
            return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(entry));
        } else if (!S_ISREG(st.st_mode)) {
            // Pipes, sockets and devices end the copy; opening a pipe for reading could otherwise
            // wait for a writer.
            return util::err("不支持复制该条目类型: " + file_manager::path_to_string(entry));
        } else {
            auto fail = [&](int code) {
                return util::err("复制文件失败 " + file_manager::path_to_string(entry) + " -> " +
                                 file_manager::path_to_string(target) + ": " + copy_error_text(code));
            };
            int in = ::openat(source_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (in < 0) {
                if (errno == ELOOP)
                    return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(entry));
                return fail(errno);
            }
            // An existing file is emptied and keeps its own mode. The source's mode applies only
            // to a new file and is cut by the umask: 0664 under umask 022 becomes 0644.
            int out = ::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
            if (out < 0) {
                int code = errno;
                ::close(in);
                return fail(code);
            }
            char buf[64 * 1024];
            int code = 0;
            for (;;) {
                ssize_t n = ::read(in, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) { code = errno; break; }
                if (n == 0) break;
                // write may take less than asked: if 40000 of 65536 bytes go out, the next round
                // sends the remaining 25536 from offset 40000.
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) { code = errno; break; }
                    off += w;
                }
                // The break after a failed write leaves only the inner loop; this one stops the
                // reading too.
                if (code) break;
            }
            ::close(in);
            // close can report a write error that was delayed until now. An earlier error is kept,
            // being the first cause.
            if (::close(out) != 0 && !code) code = errno;
            if (code) return fail(code);
        }
    }
    return {};
}

util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    struct stat dst_st;
    if (::lstat(destination.c_str(), &dst_st) == 0 && S_ISLNK(dst_st.st_mode))
        return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(destination));
    // Makes missing parent folders too, so the parent can be opened below and copy_dir_at finds
    // the destination already present.
    fs::create_directories(destination, ec);
    if (ec) return util::err("创建目标目录失败: " + ec.message());
    int src = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0) return util::err("读取源目录失败 " + file_manager::path_to_string(source) + ": " + copy_error_text(errno));
    util::UniqueFd src_held(src);
    fs::path folder = destination.parent_path();
    // A bare name such as "out" has no parent path and lies in the current folder.
    if (folder.empty()) folder = ".";
    // O_PATH is enough for a descriptor that only anchors the *at calls, and it needs no read
    // permission on the folder.
    int dst_folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dst_folder < 0) return util::err("创建目标目录失败: " + copy_error_text(errno));
    util::UniqueFd dst_held(dst_folder);
    fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") {
        // "dir/" or "dir/.": the folder itself.
        name = ".";
        // With no usable last name, the destination itself becomes the anchor and "." names it,
        // replacing the parent's descriptor held so far.
        dst_held = util::UniqueFd(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dst_held) return util::err("创建目标目录失败: " + copy_error_text(errno));
    }
    return copy_dir_at(src, source, dst_held.get(), name.native(), destination);
}

}  // namespace tools
