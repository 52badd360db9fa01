// The bubblewrap arguments of a confined command: its base options and the covers of the
// protected places, the program's own folders and the later-run places.
#include "tools/confinement_args.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file_manager/file_manager.hpp"
#include "tools/confinement_places.hpp"

namespace tools::confinement {

namespace fs = std::filesystem;

namespace {

// The variables that lead to the display, the session bus, the accessibility bus or the session
// manager: a command holding one could find the window and press its buttons.
constexpr const char* kDesktopVariables[] = {"DISPLAY",
                                             "XAUTHORITY",
                                             "WAYLAND_DISPLAY",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "DBUS_STARTER_ADDRESS",
                                             "DBUS_STARTER_BUS_TYPE",
                                             "AT_SPI_BUS_ADDRESS",
                                             "SESSION_MANAGER"};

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

}  // namespace

bool is_below_or_equal(const fs::path& path, const fs::path& root) {
    return file_manager::path_in_roots(path, {root});
}

std::vector<std::string> base_arguments(bool read_only_root) {
    std::vector<std::string> args = {read_only_root ? "--ro-bind" : "--bind",
                                     "/",
                                     "/",
                                     "--dev",
                                     "/dev",
                                     "--proc",
                                     "/proc",
                                     "--unshare-pid",
                                     "--die-with-parent"};
    // A command must not reach the display the approval card is shown on, nor the buses that
    // lead to it.
    for (const char* name : kDesktopVariables) {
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

Entry::Kind kind_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Entry::Missing;
    return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::File;
}

Zones zones_of(const View& view) {
    Zones out;
    if (!view.writable) return out;
    out.everything_writable = false;
    std::optional<fs::path> home = view.home_read_only ? home_folder() : std::nullopt;
    if (home) out.zones.push_back({*home, false});
    for (const auto& w : *view.writable) {
        if (w.empty() || !w.is_absolute()) continue;
        if (w == w.root_path()) return Zones{};
        // The home folder's own mark decides for it.
        if (home && file_manager::paths_equal(w, *home)) continue;
        out.zones.push_back({w, true});
    }
    return out;
}

std::vector<std::string> cover_arguments(const std::vector<fs::path>& roots, const fs::path& empty_file,
                                         const std::optional<fs::path>& working_dir,
                                         const std::vector<fs::path>& read_only_folders, const View& view,
                                         const std::vector<fs::path>& later_places) {
    const Zones zones = zones_of(view);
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

    // The program's own folders come in read-only, and so does anything bound back inside them.
    std::vector<fs::path> own;
    for (const auto& f : read_only_folders) {
        if (f.empty() || !f.is_absolute() || f == f.root_path() || kind_of(f) != Entry::Folder) continue;
        bool inside = false;
        for (const auto& o : read_only_folders)
            if (!file_manager::paths_equal(o, f) && is_below_or_equal(f, o)) inside = true;
        if (!inside) file_manager::push_unique_path(own, f);
    }
    auto below_own = [&](const fs::path& p) {
        for (const auto& o : own)
            if (is_below_or_equal(p, o)) return true;
        return false;
    };
    auto bind_option = [&](const fs::path& p) -> const char* {
        return below_own(p) || !zones.writable(p) ? "--ro-bind" : "--bind";
    };
    // The later-run places that exist, each once and never one of the program's own.
    std::vector<fs::path> later;
    for (const auto& p : later_places)
        if (p.is_absolute() && p != p.root_path() && kind_of(p) != Entry::Missing && !below_own(p))
            file_manager::push_unique_path(later, p);
    // Every folder above a protected place or one of the program's folders, and the protected place
    // itself, becomes a mount point of its own: a mount point cannot be renamed, moved or removed,
    // so the covers stay where the places are named. A self-bind also needs its source to exist
    // when bubblewrap sets up, so a place that goes missing between now and then stops the command
    // instead of leaving it uncovered.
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
    for (const auto& o : own)
        for (const auto& folder : folders_above(o)) file_manager::push_unique_path(pins, folder);
    // A later-run place and every folder above it are mount points of their own too, so no rename
    // of a parent carries the cover away and lets a fresh place be made where it was.
    for (const auto& l : later) {
        bool whole_way = true;
        for (const auto& folder : folders_above(l)) whole_way = whole_way && kind_of(folder) == Entry::Folder;
        if (whole_way)
            for (const auto& folder : folders_above(l)) file_manager::push_unique_path(pins, folder);
    }
    // In a read-only view the writable folders and the home folder come in with their own mode.
    for (const auto& z : zones.zones)
        if (kind_of(z.path) == Entry::Folder) file_manager::push_unique_path(pins, z.path);
    std::stable_sort(pins.begin(), pins.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() < b.native().size();
    });
    // A bind brings the host's tree, without the mounts made here before it: the pins first, outer
    // ones before inner ones, then the read-only folders. Inside those nothing can be renamed, so
    // they need no pins.
    auto bind_pins_below = [&](const std::optional<fs::path>& folder) {
        for (const auto& p : pins) {
            if (below_own(p)) continue;
            if (folder && (file_manager::paths_equal(p, *folder) || !is_below_or_equal(p, *folder))) continue;
            args.insert(args.end(), {bind_option(p), p.string(), p.string()});
        }
    };
    bind_pins_below(std::nullopt);
    std::sort(own.begin(), own.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
    for (const auto& o : own) args.insert(args.end(), {"--ro-bind", o.string(), o.string()});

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
                // The folder may be one every program writes in (the temporary folder): an entry
                // that goes between this listing and the sandbox's start is passed over, as it is
                // gone from the host too, rather than failing the command.
                const bool read_only_child = std::string_view(bind_option(child)) == "--ro-bind";
                args.insert(args.end(), {read_only_child ? "--ro-bind-try" : "--bind-try", child.string(), child.string()});
            }
        }
        read_only.push_back(parent);
        // What was bound back brought the host's tree: the pins below it are bound again.
        bind_pins_below(parent);
    }

    // The later-run places, read-only whatever the view; a protected cover laid next hides any
    // that lies inside a protected place.
    std::stable_sort(later.begin(), later.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() < b.native().size();
    });
    for (const auto& l : later) args.insert(args.end(), {"--ro-bind", l.string(), l.string()});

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

}  // namespace tools::confinement
