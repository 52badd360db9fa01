// Running model-chosen commands under bubblewrap.
#include "tools/confinement.hpp"
#include "home/home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "config/crypto.hpp"
#include "config/settings.hpp"
#include "config/unified.hpp"
#include "file_manager/file_manager.hpp"
#include "logging/logging.hpp"
#include "tools/helpers.hpp"
#include "util/text.hpp"

namespace tools::confinement {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vexalo_work_lib::tools::confinement";
constexpr const char* kProgram = "bwrap";
constexpr const char* kEmptyFileName = ".command-cover-empty";
constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};

bool is_below_or_equal(const fs::path& path, const fs::path& root) {
    return file_manager::path_in_roots(path, {root});
}

// The options every confined command gets, before the covers. The host's file system comes in
// without device access and with a minimal /dev of its own, so no raw disk or input device can be
// opened, whoever runs the program.
std::vector<std::string> base_arguments() {
    std::vector<std::string> args = {
        "--bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid", "--die-with-parent"};
    // A command must not reach the display the approval card is shown on.
    for (const char* name : kDisplayVariables) {
        args.push_back("--unsetenv");
        args.push_back(name);
    }
    // Without a user namespace (run as root) the command would keep every capability and could
    // simply unmount the covers.
    if (::geteuid() == 0) {
        args.push_back("--cap-drop");
        args.push_back("ALL");
    }
    return args;
}

bool probe() {
    platform::ProgramStart start{kProgram, base_arguments(), std::nullopt};
    start.args.push_back("--");
    start.args.push_back("true");
    auto run = helpers::run_command_with_timeout_and_cancel(start, std::chrono::seconds(10), nullptr,
                                                            helpers::CaptureLimits{4096, 4096});
    if (!run) {
        logging::warn(kLogTarget, "bubblewrap 无法启动，命令不能隔离: " + run.error());
        return false;
    }
    if (run->exit_code != 0) {
        logging::warn(kLogTarget, "bubblewrap 试运行失败（退出码 " + std::to_string(run->exit_code) +
                                      "），命令不能隔离: " + util::trim_copy(run->stderr_text));
        return false;
    }
    logging::info(kLogTarget, "命令在 bubblewrap 隔离中运行");
    return true;
}

struct Entry {
    fs::path path;
    enum Kind { Missing, Folder, File } kind = Missing;
};

Entry::Kind kind_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Entry::Missing;
    return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::File;
}

// Every folder above `place`, outermost first, up to and not including "/".
std::vector<fs::path> folders_above(const fs::path& place) {
    std::vector<fs::path> out;
    fs::path cur = place.root_path();
    fs::path rel = place.relative_path();
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        if (std::next(it) == rel.end()) break;
        cur /= *it;
        out.push_back(cur);
    }
    return out;
}

// The first thing on the way to `place` (the place itself included) that keeps it from being
// pinned: a missing entry, something other than a folder above it, or a symbolic link, which the
// command could replace by another leading elsewhere. Mount points cannot hold a link in place.
struct WayGap {
    enum Kind { None, Missing, Link } kind = None;
    fs::path at;
};

WayGap gap_on_way(const fs::path& place) {
    fs::path cur = place.root_path();
    fs::path rel = place.relative_path();
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        cur /= *it;
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) return {WayGap::Missing, cur};
        if (S_ISLNK(st.st_mode)) return {WayGap::Link, cur};
        if (!S_ISDIR(st.st_mode) && std::next(it) != rel.end()) return {WayGap::Missing, cur};
    }
    return {};
}

// The built-in protected places as the program names them, before any link is resolved.
std::vector<fs::path> builtin_places() {
    std::vector<fs::path> out = {home::get_settings_dir()};
    fs::path config_file = config::unified::global_config_path();
    out.push_back(config_file);
    out.push_back(fs::path(config_file.native() + ".bak"));
    if (const char* key_file = std::getenv("VEXALO_MASTER_KEY_FILE");
        key_file != nullptr && *key_file != '\0')
        out.emplace_back(key_file);
    for (auto& p : out) p = p.lexically_normal();
    return out;
}

// Files that would let a command talk to the display; hidden when they exist, like protected files.
std::vector<fs::path> display_files() {
    std::vector<fs::path> out;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        out.push_back(fs::path(home) / ".Xauthority");
    if (const char* xauth = std::getenv("XAUTHORITY"); xauth != nullptr && *xauth != '\0')
        out.emplace_back(xauth);
    std::vector<fs::path> files;
    for (const auto& p : out) {
        std::error_code ec;
        if (!p.is_absolute() || !fs::is_regular_file(p, ec)) continue;
        fs::path real = fs::canonical(p, ec);
        if (!ec) file_manager::push_unique_path(files, real);
    }
    return files;
}

util::Status ensure_empty_file(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_size == 0) return {};
        ::unlink(path.c_str());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
    if (fd < 0 && errno != EEXIST) return util::err("创建命令隔离所需文件失败: " + path.string());
    if (fd >= 0) ::close(fd);
    return {};
}

}  // namespace

bool available() {
    if (const char* v = std::getenv(kForceUnavailableVariable); v != nullptr && *v != '\0') return false;
    static std::once_flag once;
    static bool result = false;
    std::call_once(once, [] { result = probe(); });
    return result;
}

std::vector<fs::path> protected_roots() {
    std::vector<fs::path> roots = file_manager::builtin_protected_roots();
    if (auto lists = file_manager::load_access_lists())
        for (const auto& p : lists->protected_roots) file_manager::push_unique_path(roots, p);
    return roots;
}

std::optional<std::string> uncovered_reason() {
    std::vector<fs::path> user_roots;
    if (auto lists = file_manager::load_access_lists()) user_roots = lists->protected_roots;
    for (const auto& root : user_roots) {
        if (!root.is_absolute()) continue;
        WayGap gap = gap_on_way(root.lexically_normal());
        if (gap.kind == WayGap::Missing)
            return std::string(kMissingRootReason) + file_manager::path_to_string(root);
        if (gap.kind == WayGap::Link)
            return std::string(kLinkedRootReason) + file_manager::path_to_string(gap.at);
    }
    // The program makes its own folders before a command starts and covers its missing files, so
    // only a link on their way is a gap.
    for (const auto& place : builtin_places()) {
        if (!place.is_absolute()) continue;
        WayGap gap = gap_on_way(place);
        if (gap.kind == WayGap::Link)
            return std::string(kLinkedRootReason) + file_manager::path_to_string(gap.at);
    }
    // A second hard link to one of the program's own files is a name the covers do not know: it
    // reads and writes the same file. Its settings files are few, so they are all looked at.
    std::vector<fs::path> own_files = builtin_places();
    std::error_code ec;
    for (fs::directory_iterator it(home::get_settings_dir(), ec), end; !ec && it != end;
         it.increment(ec))
        own_files.push_back(it->path());
    for (const auto& f : own_files) {
        struct stat st {};
        if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
            return std::string(kLinkedFileReason) + file_manager::path_to_string(f);
    }
    return std::nullopt;
}

std::vector<std::string> cover_arguments(const std::vector<fs::path>& roots, const fs::path& empty_file,
                                         const std::optional<fs::path>& working_dir) {
    // A root inside another root is hidden with it.
    std::vector<fs::path> outer;
    for (const auto& r : roots) {
        if (r.empty() || !r.is_absolute() || r == r.root_path()) continue;
        bool inside = false;
        for (const auto& o : roots)
            if (!file_manager::paths_equal(o, r) && is_below_or_equal(r, o)) inside = true;
        if (!inside) file_manager::push_unique_path(outer, r);
    }
    std::vector<Entry> entries;
    for (const auto& r : outer) entries.push_back({r, kind_of(r)});

    std::vector<std::string> args;
    std::vector<fs::path> read_only;  // tmpfs mounts to turn read-only at the end

    // Every folder above a protected place, and the place itself, becomes a mount point of its own:
    // a mount point cannot be renamed, moved or removed, so the covers stay where the places are
    // named. A self-bind also needs its source to exist when bubblewrap sets up, so a place that
    // goes missing between now and then stops the command instead of leaving it uncovered.
    std::vector<fs::path> pins;
    for (const Entry& e : entries) {
        bool whole_way = true;
        for (const auto& folder : folders_above(e.path)) {
            if (kind_of(folder) != Entry::Folder) {
                whole_way = false;
                break;
            }
            file_manager::push_unique_path(pins, folder);
        }
        if (whole_way && e.kind != Entry::Missing) file_manager::push_unique_path(pins, e.path);
    }
    std::stable_sort(pins.begin(), pins.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() < b.native().size();
    });
    for (const auto& p : pins) args.insert(args.end(), {"--bind", p.string(), p.string()});

    // Folders holding a missing protected file: a tmpfs with everything else bound back in.
    std::vector<fs::path> listed;
    for (const Entry& e : entries) {
        if (e.kind != Entry::Missing) continue;
        fs::path parent = e.path.parent_path();
        if (kind_of(parent) != Entry::Folder || parent == parent.root_path()) continue;
        bool parent_hidden = false;
        for (const Entry& o : entries)
            if (o.kind == Entry::Folder && is_below_or_equal(parent, o.path)) parent_hidden = true;
        if (parent_hidden) continue;
        bool already = false;
        for (const auto& l : listed) already = already || file_manager::paths_equal(l, parent);
        if (already) continue;
        listed.push_back(parent);
    }
    // Outer folders first, so a listing inside another one is laid over it.
    std::sort(listed.begin(), listed.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
    for (const auto& parent : listed) {
        args.insert(args.end(), {"--tmpfs", parent.string()});
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            fs::path child = it->path();
            bool covered = false;
            for (const Entry& e : entries) covered = covered || file_manager::paths_equal(e.path, child);
            if (covered) continue;
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                std::error_code lec;
                fs::path target = fs::read_symlink(child, lec);
                if (!lec) args.insert(args.end(), {"--symlink", target.string(), child.string()});
            } else {
                args.insert(args.end(), {"--bind", child.string(), child.string()});
            }
        }
        read_only.push_back(parent);
    }

    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path.native().size() < b.path.native().size(); });
    for (const Entry& e : entries) {
        if (e.kind == Entry::File) {
            args.insert(args.end(), {"--ro-bind", empty_file.string(), e.path.string()});
        } else if (e.kind == Entry::Folder) {
            args.insert(args.end(), {"--tmpfs", e.path.string()});
            read_only.push_back(e.path);
        }
    }
    // Innermost first: a read-only folder cannot take a further mount point.
    std::reverse(read_only.begin(), read_only.end());
    for (const auto& p : read_only) args.insert(args.end(), {"--remount-ro", p.string()});
    for (const auto& f : display_files()) {
        bool hidden = false;
        for (const Entry& e : entries) hidden = hidden || is_below_or_equal(f, e.path);
        if (!hidden) args.insert(args.end(), {"--ro-bind", empty_file.string(), f.string()});
    }
    if (working_dir) args.insert(args.end(), {"--chdir", working_dir->string()});
    args.push_back("--");
    return args;
}

util::Result<platform::ProgramStart> confine(const platform::ProgramStart& start) {
    const fs::path settings = home::get_settings_dir();
    // The covers need the settings folder to exist: a missing one could be made by the command and
    // filled with settings, or a master key of its choosing, that the program would then use.
    std::error_code ec;
    fs::create_directories(settings, ec);
    if (ec) return util::err("创建设置目录失败: " + settings.string());
    // Likewise a key file named by VEXALO_MASTER_KEY_FILE that does not exist yet.
    if (const char* key_file = std::getenv("VEXALO_MASTER_KEY_FILE");
        key_file != nullptr && *key_file != '\0') {
        const char* key = std::getenv("VEXALO_MASTER_KEY");
        if ((key == nullptr || *key == '\0') && kind_of(key_file) == Entry::Missing)
            (void)config::crypto::load_or_create_master_key();
    }
    fs::path empty = settings / kEmptyFileName;
    VX_TRY(ensure_empty_file(empty));
    // A protected file that is missing is covered by making its folder read-only; without that
    // folder there is nothing to cover it with.
    for (const auto& place : builtin_places()) {
        if (kind_of(place.parent_path()) != Entry::Folder)
            return util::err("命令隔离无法覆盖受保护的文件: " + file_manager::path_to_string(place));
    }

    platform::ProgramStart out{kProgram, base_arguments(), start.working_dir};
    // A missing folder of the user's has nothing to cover (the command was approved knowing it);
    // only the program's own missing files get their folder made read-only.
    std::vector<fs::path> roots;
    const std::vector<fs::path> builtin = file_manager::builtin_protected_roots();
    for (const auto& root : protected_roots())
        if (kind_of(root) != Entry::Missing || file_manager::path_in_roots(root, builtin))
            roots.push_back(root);
    std::vector<std::string> covers = cover_arguments(roots, empty, start.working_dir);
    out.args.insert(out.args.end(), covers.begin(), covers.end());
    out.args.push_back(start.program);
    out.args.insert(out.args.end(), start.args.begin(), start.args.end());
    return out;
}

}  // namespace tools::confinement
