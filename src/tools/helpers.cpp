// Path helpers of the tools.
#include "tools/helpers.hpp"
#include "home/home.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "character/character.hpp"
#include "config/settings.hpp"
#include "file_manager/file_manager.hpp"
#include "tools/tools.hpp"
#include "util/text.hpp"

namespace tools::helpers {

namespace {

// Turns the texts and JSON arguments of tool calls into checked paths, puts access questions to
// file_manager, and copies folder trees. resolve_path makes a path of a text; the core-file and
// copy checks then compare canonical forms, so that spelling does not decide the answer.
// copy_dir_recursive opens both ends and hands them to copy_dir_at, which calls itself for each
// subfolder and names entries relative to open descriptors. The copy does not call
// validate_copy_destination, so a caller that needs its refusals has to ask first. Errors travel
// back as util::Status or util::Result, and nothing is kept between calls.
std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home);
}

// Falls back to the path as given when it cannot be canonicalised, so the core-file check still
// has something to compare instead of failing.
fs::path comparison_or_self(const fs::path& p) {
    auto c = canonicalize_for_comparison(p);
    return c ? *c : p;
}

// Compares whole components, so /a/bc does not count as below /a/b. For base /a/b and path
// /a/b/c/d the result is {"c", "d"}. An empty result means either that the path equals the base or
// that it lies elsewhere. The "/" root and the empty part after a trailing slash are left out; "."
// and ".." are not resolved, so callers pass canonical paths.
std::vector<std::string> components_below(const fs::path& base, const fs::path& path) {
    std::vector<std::string> b, p;
    for (const auto& c : base) if (c != "/" && !c.empty()) b.push_back(c.native());
    for (const auto& c : path) if (c != "/" && !c.empty()) p.push_back(c.native());
    if (p.size() < b.size()) return {};
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] != p[i]) return {};
    return {p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end()};
}

// Asks the same root test that file_manager offers, with the base as the only root.
bool below_or_equal(const fs::path& base, const fs::path& path) {
    return file_manager::path_in_roots(path, {base});
}

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

// With HOME=/home/u, "~/docs" becomes /home/u/docs. Only "~" alone and a leading "~/" are
// expanded; "~bob/x" stays as written and counts as relative. Without a usable HOME the tilde also
// stays in the text.
fs::path resolve_path(std::string_view raw, const std::optional<std::string>& working_directory) {
    std::string text = util::trim_copy(raw);
    if (text == "~") {
        if (auto home = home_folder()) return *home;
    } else if (text.starts_with("~/")) {
        // Joined as text because operator/ drops the left side when the right one is absolute:
        // "~//etc" has to give /home/u//etc and not /etc.
        if (auto home = home_folder()) return fs::path(home->native() + "/" + text.substr(2));
    }
    fs::path p(text);
    // A relative path without a working directory is returned relative, so the system calls later
    // resolve it against the process's own current folder.
    if (p.is_absolute() || !working_directory) return p;
    return fs::path(*working_directory) / p;
}

util::Status check_path_authorized(const fs::path& path) {
    file_manager::AccessCheckResult r = file_manager::check_path_access(path);
    switch (r.kind) {
        case file_manager::AccessCheckResult::Allowed: return {};
        case file_manager::AccessCheckResult::NeedsAuthorization:
            return util::err("未授权：" + file_manager::path_to_string(r.path) +
                             " 不在默认授权目录内，请在执行时手动确认，或前往 设置 > 文件权限");
        // Every kind other than the two above ends here as an error, so a kind added later is
        // refused until it gets a case.
        default: return util::err(r.message);
    }
}

fs::path find_existing_ancestor(const fs::path& path) { return file_manager::find_existing_ancestor(path); }

util::Result<fs::path> canonicalize_for_comparison(const fs::path& path) {
    return file_manager::canonicalize_for_comparison(path);
}

// Both sides of each comparison are canonicalised; comparing a canonical path with a raw core path
// would miss a match when the work folder is reached through a link.
bool is_prompt_injected_core_file(const fs::path& path) {
    fs::path p = comparison_or_self(path);
    fs::path work = home::get_vexalo_dir();
    for (const fs::path& core : {work / "memory" / "memory.md", work / "memory" / "entries.json", work / "soul.md"})
        if (file_manager::paths_equal(p, comparison_or_self(core))) return true;
    fs::path characters = comparison_or_self(character::characters_root());
    std::vector<std::string> rest = components_below(characters, p);
    // The first component below the characters root is one character's folder, the second decides.
    // <root>/abc/soul.md gives {"abc", "soul.md"} and matches, as do <root>/abc/memory and
    // everything beneath it, while <root>/abc alone has one component and does not.
    return rest.size() >= 2 && (rest[1] == "memory" || rest[1] == "soul.md");
}

// The tool's row is looked up first, so a tool without a refusal text never pays for
// canonicalising the path. The row's text is copied into the result.
std::optional<std::string> core_file_refusal(std::string_view tool, const fs::path& path) {
    const ToolRow* row = find_tool(tool);
    if (row == nullptr || row->core_file_refusal == nullptr) return std::nullopt;
    if (!is_prompt_injected_core_file(path)) return std::nullopt;
    return std::string(row->core_file_refusal);
}

// Compares canonical forms, so two spellings of one place are found equal. Success says nothing
// about whether the source exists.
util::Status validate_copy_destination(const fs::path& source, const fs::path& destination) {
    auto src = VX_TRY(canonicalize_for_comparison(source));
    auto dst = VX_TRY(canonicalize_for_comparison(destination));
    if (file_manager::paths_equal(src, dst))
        return util::err("源路径与目标路径相同: " + file_manager::path_to_string(src));
    std::error_code ec;
    // Copying /a/b into /a/b/c would make the walk meet its own output. The test applies to
    // folders only, since a file has nothing below it.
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
    // Looks at the entry itself and not at what a link points to; a missing entry is fine, because
    // mkdirat creates it next.
    if (::fstatat(destination_folder_fd, dname, &dst_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(dst_st.st_mode))
        return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(destination));
    // EEXIST is accepted so that a copy can merge into an existing folder. An entry that exists
    // but is no folder is caught by the openat below. The mode is 0777 less the umask; the source
    // folder's mode is not carried over.
    if (::mkdirat(destination_folder_fd, dname, 0777) != 0 && errno != EEXIST)
        return util::err("创建目标目录失败: " + os_error(errno));
    int dst = ::openat(destination_folder_fd, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dst < 0) {
        // The fstatat below may overwrite errno, so the openat error is saved for the final
        // message. The second look is needed because the error code alone does not tell a link
        // from an ordinary file.
        int code = errno;
        if (::fstatat(destination_folder_fd, dname, &dst_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(dst_st.st_mode))
            return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(destination));
        return util::err("创建目标目录失败: " + os_error(code));
    }
    util::UniqueFd dst_held(dst);
    // closedir closes the descriptor given to fdopendir. The duplicate takes that role, so
    // source_fd stays open for the fstatat and openat calls and remains the caller's to close.
    int listed = ::fcntl(source_fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (d == nullptr) {
        int code = errno;
        // Until fdopendir succeeds the duplicate still belongs to this function; afterwards the
        // guard closes it through closedir.
        if (listed >= 0) ::close(listed);
        return util::err("读取源目录失败 " + file_manager::path_to_string(source) + ": " + os_error(code));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    // A duplicated descriptor shares its position: start from the first entry whatever was read.
    ::rewinddir(d);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // has to be cleared before each call, since the work on the previous entry may have left a
        // value in it.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) return util::err("读取目录条目失败: " + os_error(errno));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        fs::path entry = source / name;
        fs::path target = destination / name;
        struct stat st;
        // Reports a link as a link, which the branches below rely on to tell folders, links,
        // regular files and other types apart.
        if (::fstatat(source_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return util::err("读取条目元信息失败 " + file_manager::path_to_string(entry) + ": " + os_error(errno));
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(source_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                int code = errno;
                // The entry was a folder a moment ago, so either code means it was replaced since;
                // O_NOFOLLOW and O_DIRECTORY together make the open fail in that case.
                if (code == ENOTDIR || code == ELOOP)
                    return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(entry));
                return util::err("读取源目录失败 " + file_manager::path_to_string(entry) + ": " + os_error(code));
            }
            util::UniqueFd child_held(child);
            // The recursion gets this level's dst as its destination folder, so the child's names
            // are resolved against open descriptors at both ends. The first error stops the whole
            // walk, and what was copied before it stays in place.
            VX_TRY(copy_dir_at(child, entry, dst, name, target));
        } else if (S_ISLNK(st.st_mode)) {
            return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(entry));
        } else if (!S_ISREG(st.st_mode)) {
            // Sockets, FIFOs and devices end the copy with an error and are not skipped.
            return util::err("不支持复制该条目类型: " + file_manager::path_to_string(entry));
        } else {
            auto fail = [&](int code) {
                return util::err("复制文件失败 " + file_manager::path_to_string(entry) + " -> " +
                                 file_manager::path_to_string(target) + ": " + os_error(code));
            };
            int in = ::openat(source_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (in < 0) {
                if (errno == ELOOP)
                    return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(entry));
                return fail(errno);
            }
            // The source's permission bits, less the umask, apply only to a newly created file. A
            // file already there is emptied and keeps its own mode.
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
                // The break above leaves only the write loop; code carries the failure out to this
                // one.
                if (code) break;
            }
            ::close(in);
            // Some file systems report a failed write only at close, so its result counts too, but
            // an earlier error is kept because it names the first cause.
            if (::close(out) != 0 && !code) code = errno;
            if (code) return fail(code);
        }
    }
    return {};
}

util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    struct stat dst_st;
    // Checked before create_directories, which accepts a link to an existing folder without an
    // error.
    if (::lstat(destination.c_str(), &dst_st) == 0 && S_ISLNK(dst_st.st_mode))
        return util::err("检测到符号链接，出于安全考虑已拒绝复制: " + file_manager::path_to_string(destination));
    fs::create_directories(destination, ec);
    if (ec) return util::err("创建目标目录失败: " + ec.message());
    int src = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0) return util::err("读取源目录失败 " + file_manager::path_to_string(source) + ": " + os_error(errno));
    util::UniqueFd src_held(src);
    fs::path folder = destination.parent_path();
    // A bare name such as "out" has an empty parent path, which open would refuse.
    if (folder.empty()) folder = ".";
    // O_PATH is enough here, as the descriptor serves only as the starting point of the *at calls.
    int dst_folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dst_folder < 0) return util::err("创建目标目录失败: " + os_error(errno));
    util::UniqueFd dst_held(dst_folder);
    fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") {
        // "dir/" or "dir/.": the folder itself.
        name = ".";
        // The destination itself becomes the starting folder and "." the entry in it. mkdirat on
        // "." then reports EEXIST, which copy_dir_at accepts.
        dst_held = util::UniqueFd(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dst_held) return util::err("创建目标目录失败: " + os_error(errno));
    }
    return copy_dir_at(src, source, dst_held.get(), name.native(), destination);
}

// Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
std::string format_size(std::uint64_t bytes) {
    char buf[64];
    auto b = static_cast<double>(bytes);
    if (bytes < 1024ULL) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024ULL * 1024) std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024.0);
    else if (bytes < 1024ULL * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
    else std::snprintf(buf, sizeof buf, "%.1f GB", b / 1073741824.0);
    return buf;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte left out and exists because the text is longer than max_bytes.
    // While it is a continuation byte (10xxxxxx) the cut would split a character. For the bytes 61
    // C3 A9 and a limit of 2, the cut moves from 2 to 1 and leaves "a".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string lossy_utf8(std::string_view bytes) {
    if (util::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        bool valid = true;
        // The loop relies on decode_utf8 moving pos forward on invalid bytes as well; otherwise it
        // would not end.
        char32_t c = util::decode_utf8(bytes, pos, &valid);
        util::append_utf8(out, valid ? c : U'\uFFFD');
    }
    return out;
}

util::Result<std::string> text_arg(const app::Json& args, std::string_view key, bool identifier) {
    if (!args.is_object()) return util::err("缺少参数: " + std::string(key));
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return util::err("缺少参数: " + std::string(key));
    std::string value = it->get<std::string>();
    // With identifier false the zero byte passes, so free text can carry it.
    if (identifier && value.find('\0') != std::string::npos)
        return util::err("参数 " + std::string(key) + " 不能包含空字符（U+0000）");
    return value;
}

util::Result<std::optional<std::string>> optional_text_arg(const app::Json& args, std::string_view key) {
    if (!args.is_object()) return std::optional<std::string>();
    auto it = args.find(key);
    // A value of another type counts as absent here, whereas text_arg reports it as missing.
    if (it == args.end() || !it->is_string()) return std::optional<std::string>();
    std::string value = it->get<std::string>();
    if (value.find('\0') != std::string::npos) return util::err("参数 " + std::string(key) + " 不能包含空字符（U+0000）");
    return std::optional<std::string>(std::move(value));
}

std::optional<bool> bool_arg(const app::Json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

util::Result<std::optional<fs::path>> resolve_command_working_directory(const app::Json& args,
                                                                        const std::optional<std::string>& session_dir) {
    auto arg = VX_TRY(optional_text_arg(args, "working_directory"));
    // A blank value counts as not given. A relative one is resolved against the session folder,
    // and a folder named explicitly but unusable is an error, not a reason to fall back.
    if (arg && !util::is_blank(*arg)) {
        fs::path p = resolve_path(util::trim(*arg), session_dir);
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) return util::err("working_directory 不存在: " + file_manager::path_to_string(p));
        if (!S_ISDIR(st.st_mode)) return util::err("working_directory 不是目录: " + file_manager::path_to_string(p));
        return std::optional<fs::path>(p);
    }
    if (session_dir) {
        struct stat st;
        // A session folder that is gone or is no folder is passed over without an error, and the
        // home folder is tried next.
        if (::stat(session_dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::optional<fs::path>(fs::path(*session_dir));
    }
    if (auto home = home_folder()) return std::optional<fs::path>(*home);
    return std::optional<fs::path>();
}

}  // namespace tools::helpers
