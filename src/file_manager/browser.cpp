// The workspace file browser: listing, creating, importing, renaming, deleting and previewing
// entries of allowed folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "file_manager/detail.hpp"
#include "file_manager/file_manager.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace file_manager {

namespace {

constexpr std::uint64_t kPreviewLimit = 2 * 1024 * 1024;

std::string os_error(int code) { return std::strerror(code); }

bool exists_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool entry_exists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// dir, ensure_path_allowed(dir), then the checked name.
util::Result<std::pair<fs::path, std::string>> prepare_new_entry(std::string_view folder, std::string_view name) {
    auto dir = VX_TRY(canonicalize_existing_dir(folder));
    VX_TRY(ensure_path_allowed(dir));
    auto checked = VX_TRY(validate_new_entry_name(name));
    return std::make_pair(dir, checked);
}

// The canonical form of an existing entry (links followed), with the Part's texts.
util::Result<fs::path> canonical_existing(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return util::err("解析路径失败: " + ec.message());
    return c;
}

// Copies content and permission bits into `target`, which must not exist: created exclusively,
// never through a link.
util::Status copy_into_new_file(const fs::path& source, const fs::path& target, int& create_errno) {
    create_errno = 0;
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return util::err(os_error(errno));
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        return util::err(os_error(e));
    }
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        create_errno = errno;
        ::close(in);
        return util::err(os_error(create_errno));
    }
    char buf[64 * 1024];
    std::string failure;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = os_error(errno);
            break;
        }
        if (n == 0) break;
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                failure = os_error(errno);
                break;
            }
            off += w;
        }
        if (!failure.empty()) break;
    }
    if (failure.empty() && ::fchmod(out, st.st_mode & 07777) != 0) failure = os_error(errno);
    ::close(in);
    if (::close(out) != 0 && failure.empty()) failure = os_error(errno);
    if (!failure.empty()) return util::err(failure);
    return {};
}

std::string numbered_name(const NameParts& parts, const std::string& suffix) {
    std::string stem = parts.stem.empty() ? "file" : parts.stem;
    if (parts.ext) return stem + " (" + suffix + ")." + *parts.ext;
    return stem + " (" + suffix + ")";
}

}  // namespace

namespace {

// One name of a folder as read, before its entry is built: what the order needs and no more, so
// that a page of a huge folder looks at the metadata of its own entries only. The texts live in the
// folder's one buffer (ListedFolder::text), which spares two allocations a name.
struct ListedName {
    std::size_t name_at = 0, name_size = 0;    // the file name's bytes
    std::size_t lower_at = 0, lower_size = 0;  // the displayed name lower-cased: the sort key
    std::size_t index = 0;  // the place in which the folder yielded it: equal keys keep that order
    bool folder = false;
};

struct ListedFolder {
    fs::path dir;
    util::UniqueFd fd;
    std::string text;
    std::vector<ListedName> names;

    std::string_view name(const ListedName& n) const { return std::string_view(text).substr(n.name_at, n.name_size); }
    std::string_view lower(const ListedName& n) const {
        return std::string_view(text).substr(n.lower_at, n.lower_size);
    }
};

// Folders first, then by the lower-cased name byte by byte, then as the folder yielded them: a
// total order, so a page taken by partial sorting is the same slice a whole sort would give.
struct ListedBefore {
    const ListedFolder* f;
    bool operator()(const ListedName& a, const ListedName& b) const {
        if (a.folder != b.folder) return a.folder;
        if (int c = f->lower(a).compare(f->lower(b)); c != 0) return c < 0;
        return a.index < b.index;
    }
};

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Appends the sort key of `name` to the folder's buffer, or points it at the name itself when
// lower-casing changes nothing. Plain ASCII, most names, is lowered here without the locale.
void add_sort_key(ListedFolder& f, ListedName& n) {
    const std::string_view name = f.name(n);
    std::string lowered;
    if (is_ascii(name)) {
        bool upper = false;
        for (char c : name) upper = upper || (c >= 'A' && c <= 'Z');
        if (!upper) {
            n.lower_at = n.name_at;
            n.lower_size = n.name_size;
            return;
        }
        lowered.assign(name);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else if (util::is_valid_utf8(name)) {
        lowered = util::unicode_lower(name);
    } else {
        lowered = util::unicode_lower(entry_display_name(f.dir / std::string(name)));
    }
    n.lower_at = f.text.size();
    n.lower_size = lowered.size();
    f.text += lowered;
}

// The folder judged and read through its descriptor: every name with its kind. The kind comes from
// the folder's own record of it where the file system keeps one, else from the entry's metadata;
// an entry whose metadata cannot be read is skipped.
util::Result<ListedFolder> read_folder_names(std::string_view folder) {
    ListedFolder out;
    out.dir = VX_TRY(canonicalize_existing_dir(folder));
    VX_TRY(ensure_path_allowed(out.dir));
    auto opened = VX_TRY_PREFIXED("读取目录失败 " + path_to_string(out.dir) + ": ",
                                  open_allowed(out.dir, O_RDONLY | O_DIRECTORY));
    // The walk gets a descriptor of its own; the one kept stats the page's entries afterwards.
    util::UniqueFd walk(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 0));
    if (!walk) return util::err("读取目录失败 " + path_to_string(out.dir) + ": " + os_error(errno));
    DIR* d = ::fdopendir(walk.get());
    if (d == nullptr) return util::err("读取目录失败 " + path_to_string(out.dir) + ": " + os_error(errno));
    walk.release();
    out.fd = std::move(opened);
    while (dirent* e = ::readdir(d)) {
        const char* raw = e->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
        ListedName n;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(d), raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            n.folder = S_ISDIR(st.st_mode);
        } else {
            n.folder = e->d_type == DT_DIR;
        }
        n.name_at = out.text.size();
        n.name_size = std::strlen(raw);
        out.text.append(raw, n.name_size);
        add_sort_key(out, n);
        n.index = out.names.size();
        out.names.push_back(n);
    }
    ::closedir(d);
    return out;
}

// The entry of one listed name, from its own metadata (links not followed); nothing when that can
// no longer be read (the entry went since the folder was read).
std::optional<FileEntryItem> entry_of(const ListedFolder& f, const ListedName& n) {
    const std::string name(f.name(n));
    struct stat st;
    if (::fstatat(f.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const fs::path p = f.dir / name;
    FileEntryItem item;
    item.name = entry_display_name(p);
    item.path = detail::path_for_page(p);
    if (S_ISDIR(st.st_mode)) {
        item.type = "folder";
    } else {
        item.type = "file";
        NameParts parts = split_name(name);
        if (parts.ext && util::is_valid_utf8(*parts.ext)) item.ext = util::unicode_lower(*parts.ext);
        item.size_bytes = static_cast<std::uint64_t>(st.st_size);
    }
    item.modified_at = util::time_format::local_strftime(st.st_mtim.tv_sec, "%Y-%m-%d %H:%M");
    return item;
}

}  // namespace

util::Result<std::vector<FileEntryItem>> list_directory(std::string_view folder) {
    ListedFolder f = VX_TRY(read_folder_names(folder));
    std::sort(f.names.begin(), f.names.end(), ListedBefore{&f});
    std::vector<FileEntryItem> items;
    items.reserve(f.names.size());
    for (const ListedName& n : f.names)
        if (auto item = entry_of(f, n)) items.push_back(std::move(*item));
    return items;
}

util::Result<DirectoryPage> list_directory_page(std::string_view folder, std::uint64_t offset,
                                                std::uint32_t limit) {
    if (limit == 0 || limit > kMaxDirectoryPage)
        return util::err("每页条目数应在 1 到 " + std::to_string(kMaxDirectoryPage) + " 之间");
    ListedFolder f = VX_TRY(read_folder_names(folder));
    auto& names = f.names;
    DirectoryPage page;
    page.total = names.size();
    page.offset = offset;
    if (offset > names.size())
        return util::err("起始位置 " + std::to_string(offset) + " 超出目录的条目数 " +
                         std::to_string(names.size()));
    // Only the slice of the page is put in order: the names before it are separated from those
    // after it, then the page's own are sorted.
    const ListedBefore before{&f};
    const auto first = names.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::size_t end = std::min<std::size_t>(names.size(), static_cast<std::size_t>(offset) + limit);
    const auto last = names.begin() + static_cast<std::ptrdiff_t>(end);
    if (first != names.begin() && first != names.end()) std::nth_element(names.begin(), first, names.end(), before);
    std::partial_sort(first, last, names.end(), before);
    page.entries.reserve(end - static_cast<std::size_t>(offset));
    for (auto it = first; it != last; ++it)
        if (auto item = entry_of(f, *it)) page.entries.push_back(std::move(*item));
    if (end < names.size()) page.next_offset = end;
    return page;
}

util::Result<std::string> validate_new_entry_name(std::string_view raw) {
    VX_TRY(reject_nul(raw, "名称"));
    std::string name = util::trim_copy(raw);
    if (name.empty()) return util::err("名称不能为空");
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return util::err("名称不能包含路径分隔符");
    return name;
}

util::Status create_file(std::string_view folder, std::string_view name) {
    auto prepared = VX_TRY(prepare_new_entry(folder, name));
    fs::path target = prepared.first / prepared.second;
    if (exists_following(target)) return util::err("文件已存在: " + path_to_string(target));
    VX_TRY_PREFIXED("创建文件失败 " + path_to_string(target) + ": ",
                    open_allowed(target, O_WRONLY | O_CREAT | O_EXCL, 0666));
    return {};
}

util::Status create_directory(std::string_view folder, std::string_view name) {
    auto prepared = VX_TRY(prepare_new_entry(folder, name));
    fs::path target = prepared.first / prepared.second;
    if (exists_following(target)) return util::err("目录已存在: " + path_to_string(target));
    auto held = VX_TRY_PREFIXED("创建目录失败 " + path_to_string(target) + ": ", hold_allowed_entry(target));
    if (::mkdirat(held.folder.get(), held.name.c_str(), 0777) != 0)
        return util::err("创建目录失败 " + path_to_string(target) + ": " + os_error(errno));
    return {};
}

util::Result<std::vector<std::string>> import_files(std::string_view folder, const std::vector<std::string>& sources) {
    if (sources.empty()) return util::err("未选择要导入的文件");
    auto dir = VX_TRY(canonicalize_existing_dir(folder));
    VX_TRY(ensure_path_allowed(dir));
    std::vector<std::string> created;
    for (const std::string& source : sources) {
        auto src = VX_TRY(resolve_input_path(source));
        if (!exists_following(src)) return util::err("文件不存在: " + path_to_string(src));
        std::error_code ec;
        fs::path canonical = fs::canonical(src, ec);
        if (ec) return util::err("解析文件失败 " + path_to_string(src) + ": " + ec.message());
        if (!fs::is_regular_file(canonical, ec)) return util::err("不是文件: " + path_to_string(canonical));
        std::string name = canonical.filename().native();
        if (name.empty() || !util::is_valid_utf8(name)) return util::err("无法读取文件名: " + path_to_string(canonical));
        NameParts parts = split_name(name);
        // The first free name is tried, and taken exclusively; when another writer takes it in
        // between, the next one is tried, so an import never replaces anything.
        std::optional<fs::path> target;
        std::string failure;
        for (std::size_t i = 0; i <= 10000 && !target; ++i) {
            std::string candidate = i == 0 ? name : i <= 9999 ? numbered_name(parts, std::to_string(i))
                                                              : numbered_name(parts, util::uuid_v4());
            fs::path t = dir / candidate;
            if (entry_exists(t)) continue;
            int create_errno = 0;
            auto copied = copy_into_new_file(canonical, t, create_errno);
            if (copied) {
                target = t;
                break;
            }
            if (create_errno == EEXIST) continue;
            return util::prefixed(
                "导入文件失败 " + path_to_string(canonical) + " -> " + path_to_string(t) + ": ",
                copied.take_error());
        }
        if (!target)
            return util::err("导入文件失败 " + path_to_string(canonical) + " -> " + path_to_string(dir) +
                             ": " + os_error(EEXIST));
        created.push_back(path_to_string(*target));
    }
    return created;
}

util::Result<std::string> rename_entry(std::string_view path, std::string_view new_name) {
    auto name = VX_TRY(validate_new_entry_name(new_name));
    auto p = VX_TRY(resolve_input_path(path));
    if (!exists_following(p)) return util::err("路径不存在: " + path_to_string(p));
    auto canonical = VX_TRY(canonical_existing(p));
    VX_TRY(ensure_path_allowed(canonical));
    fs::path parent = canonical.parent_path();
    if (parent.empty() || parent == canonical) return util::err("无法获取父目录");
    fs::path target = parent / name;
    if (exists_following(target)) return util::err("目标名称已存在: " + name);
    // Renamed inside the folder that was judged, held by its descriptor.
    auto held = VX_TRY_PREFIXED("重命名失败: ", hold_allowed_entry(canonical));
    const int folder = held.folder.get();
    // No replacing rename: a name taken after the test above is refused, not overwritten.
    if (::renameat2(folder, held.name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EEXIST) return util::err("目标名称已存在: " + name);
        if (e != EINVAL && e != ENOSYS) return util::err("重命名失败: " + os_error(e));
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return util::err("目标名称已存在: " + name);
        if (::renameat(folder, held.name.c_str(), folder, name.c_str()) != 0)
            return util::err("重命名失败: " + os_error(errno));
    }
    return detail::path_for_page(target);
}

util::Status delete_entry(std::string_view path) {
    auto p = VX_TRY(resolve_input_path(path));
    if (!exists_following(p)) return util::err("路径不存在: " + path_to_string(p));
    auto canonical = VX_TRY(canonical_existing(p));
    VX_TRY(ensure_path_allowed(canonical));
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Only the link goes, so the place of the link itself must be allowed as well.
        auto link_place = VX_TRY(canonicalize_for_comparison(p.parent_path()));
        fs::path link = link_place / p.filename();
        VX_TRY(ensure_path_allowed(link_place));
        auto held = VX_TRY_PREFIXED("删除文件失败 " + path_to_string(p) + ": ", hold_allowed_entry(link));
        struct stat now;
        // Only a link is taken away here: whatever took its place meanwhile stays.
        if (::fstatat(held.folder.get(), held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISLNK(now.st_mode))
            return util::err("删除文件失败 " + path_to_string(p) + ": " + changed_after_check_text(link));
        if (::unlinkat(held.folder.get(), held.name.c_str(), 0) != 0)
            return util::err("删除文件失败 " + path_to_string(p) + ": " + os_error(errno));
        return {};
    }
    // Removed from the folder that was judged, held by its descriptor; nothing inside is followed.
    struct stat target;
    const bool is_dir = ::stat(canonical.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    auto held = hold_allowed_entry(canonical);
    if (!held)
        return util::prefixed(
            (is_dir ? "删除目录失败 " + path_to_string(canonical) : "删除文件失败 " + path_to_string(p)) +
                ": ",
            held.take_error());
    struct stat now;
    if (::fstatat(held->folder.get(), held->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return util::err((is_dir ? "删除目录失败 " + path_to_string(canonical) : "删除文件失败 " + path_to_string(p)) +
                         ": " + os_error(errno));
    if (S_ISDIR(now.st_mode) != is_dir || S_ISLNK(now.st_mode))
        return util::err((is_dir ? "删除目录失败 " + path_to_string(canonical) : "删除文件失败 " + path_to_string(p)) +
                         ": " + changed_after_check_text(canonical));
    if (is_dir) {
        VX_TRY_PREFIXED("删除目录失败 " + path_to_string(canonical) + ": ",
                        remove_entry_at(held->folder.get(), held->name));
        return {};
    }
    if (::unlinkat(held->folder.get(), held->name.c_str(), 0) != 0)
        return util::err("删除文件失败 " + path_to_string(p) + ": " + os_error(errno));
    return {};
}

util::Result<std::string> read_file_content(std::string_view path) {
    auto p = VX_TRY(resolve_input_path(path));
    if (!exists_following(p)) return util::err("文件不存在: " + path_to_string(p));
    auto canonical = VX_TRY(canonical_existing(p));
    struct stat st;
    if (::stat(canonical.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return util::err("不是文件");
    VX_TRY(ensure_path_allowed(canonical));
    if (::stat(canonical.c_str(), &st) != 0) return util::err("读取文件元数据失败: " + os_error(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kPreviewLimit) {
        char mb[32];
        std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
        return util::err(std::string("文件过大 (") + mb + " MB)，超过 2MB 预览限制");
    }
    const std::string binary = "该文件是二进制文件，无法作为文本预览";
    // Read through the descriptor of what was judged; a folder swapped for a link meanwhile is
    // refused, and the size limit and the kind are checked again on what was opened.
    auto opened = open_allowed(canonical, O_RDONLY);
    if (!opened) {
        if (opened.error().starts_with(changed_after_check_text({}))) return opened.take_error();
        return util::err(binary);
    }
    if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return util::err("不是文件");
    int fd = opened->release();
    std::string text;
    text.reserve(size);
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return util::err(binary);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The limit holds even when the file grows after the size test.
        if (text.size() > kPreviewLimit) break;
    }
    ::close(fd);
    if (text.size() > kPreviewLimit || !util::is_valid_utf8(text)) return util::err(binary);
    return text;
}

}  // namespace file_manager
