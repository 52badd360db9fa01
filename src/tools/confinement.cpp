// Running model-chosen commands under bubblewrap.
#include "tools/confinement.hpp"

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

bool is_below_or_equal(const fs::path& path, const fs::path& root) {
    return file_manager::path_in_roots(path, {root});
}

// The options every confined command gets, before the covers.
std::vector<std::string> base_arguments() {
    std::vector<std::string> args = {"--dev-bind",       "/", "/", "--unshare-pid", "--proc", "/proc",
                                     "--die-with-parent"};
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
                args.insert(args.end(), {"--dev-bind", child.string(), child.string()});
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
    if (working_dir) args.insert(args.end(), {"--chdir", working_dir->string()});
    args.push_back("--");
    return args;
}

util::Result<platform::ProgramStart> confine(const platform::ProgramStart& start) {
    const fs::path settings = config::settings::get_settings_dir();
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
    if (auto s = ensure_empty_file(empty); !s) return s.take_error();

    platform::ProgramStart out{kProgram, base_arguments(), start.working_dir};
    std::vector<std::string> covers = cover_arguments(protected_roots(), empty, start.working_dir);
    out.args.insert(out.args.end(), covers.begin(), covers.end());
    out.args.push_back(start.program);
    out.args.insert(out.args.end(), start.args.begin(), start.args.end());
    return out;
}

}  // namespace tools::confinement
