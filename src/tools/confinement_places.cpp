// Where a confined command's covers go: the protected places and why one could not be covered,
// the desktop's sockets and files, the program's own folders, the later-run places and the
// writable folders of a command that runs unseen.
#include "tools/confinement_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "config/unified.hpp"
#include "file_manager/file_manager.hpp"
#include "home/home.hpp"
#include "platform/programs.hpp"
#include "sandbox/sandbox.hpp"
#include "tools/confinement_args.hpp"
#include "util/text.hpp"

namespace tools::confinement {

namespace fs = std::filesystem;

namespace {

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

// Where a bus address of the form "unix:path=/x,guid=…" (several separated by ";") listens on the
// file system. Abstract addresses need no cover: the command's network namespace has none of ours.
std::vector<fs::path> bus_address_paths(std::string_view addresses) {
    std::vector<fs::path> out;
    while (!addresses.empty()) {
        std::size_t end = addresses.find(';');
        std::string_view address = addresses.substr(0, end);
        addresses = end == std::string_view::npos ? std::string_view() : addresses.substr(end + 1);
        if (!address.starts_with("unix:")) continue;
        address.remove_prefix(5);
        while (!address.empty()) {
            std::size_t comma = address.find(',');
            std::string_view pair = address.substr(0, comma);
            address = comma == std::string_view::npos ? std::string_view() : address.substr(comma + 1);
            if (!pair.starts_with("path=")) continue;
            // Values are %-escaped.
            std::string value;
            for (std::size_t i = 5; i < pair.size(); ++i) {
                if (pair[i] == '%' && i + 2 < pair.size()) {
                    unsigned v = 0;
                    if (std::sscanf(std::string(pair.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
                        value.push_back(static_cast<char>(v));
                        i += 2;
                        continue;
                    }
                }
                value.push_back(pair[i]);
            }
            if (!value.empty() && value.front() == '/') out.emplace_back(value);
        }
    }
    return out;
}

}  // namespace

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

std::vector<fs::path> desktop_sockets() {
    std::vector<fs::path> candidates;
    auto entries_starting = [&](const fs::path& dir, std::string_view prefix) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().native().starts_with(prefix)) candidates.push_back(it->path());
    };
    std::vector<fs::path> runtime_dirs = {fs::path("/run/user") / std::to_string(::getuid())};
    if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d != nullptr && *d == '/')
        runtime_dirs.emplace_back(d);
    for (const auto& dir : runtime_dirs) {
        candidates.push_back(dir / "bus");
        candidates.push_back(dir / "at-spi");
        entries_starting(dir, "wayland-");
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        candidates.push_back(fs::path(home) / ".cache" / "at-spi");
    entries_starting("/tmp", "dbus-");
    candidates.emplace_back("/tmp/.X11-unix");
    candidates.emplace_back("/tmp/.ICE-unix");
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "AT_SPI_BUS_ADDRESS"})
        if (const char* v = std::getenv(name); v != nullptr)
            for (auto& p : bus_address_paths(v)) candidates.push_back(std::move(p));
    std::vector<fs::path> out;
    for (const auto& c : candidates) {
        std::error_code ec;
        fs::path real = fs::canonical(c, ec);
        if (!ec && real != real.root_path()) file_manager::push_unique_path(out, real);
    }
    return out;
}

std::vector<fs::path> own_folders() {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.is_absolute()) {
        candidates.push_back(self.parent_path());
        candidates.push_back(self.parent_path().parent_path() / "share" / "vexalo");
    }
    if (auto runner = sandbox::runner_program()) candidates.push_back(runner->parent_path());
    std::vector<fs::path> out;
    for (const auto& c : candidates) {
        std::error_code cec;
        fs::path real = fs::canonical(c, cec);
        if (!cec && real != real.root_path() && fs::is_directory(real, cec))
            file_manager::push_unique_path(out, real);
    }
    return out;
}

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(home, ec);
    if (ec || real == real.root_path()) return std::nullopt;
    return real;
}

std::optional<fs::path> existing_place(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec || real == real.root_path()) return std::nullopt;
    return real;
}

fs::path nearest_existing(const fs::path& p) {
    fs::path cur = p;
    while (cur != cur.root_path() && kind_of(cur) == Entry::Missing) cur = cur.parent_path();
    return cur;
}

void make_empty_place(const LaterPlace& place) {
    std::error_code ec;
    if (place.make == LaterPlace::Folder) {
        if (fs::create_directories(place.path, ec)) fs::permissions(place.path, fs::perms::owner_all, ec);
        return;
    }
    fs::create_directories(place.path.parent_path(), ec);
    int fd = ::open(place.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::vector<LaterPlace> later_run_places() {
    std::vector<LaterPlace> out;
    std::optional<fs::path> home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') home = fs::path(h).lexically_normal();
    if (!home) return out;
    auto base = [&](const char* variable, const fs::path& fallback) {
        std::vector<fs::path> dirs = {fallback};
        if (const char* v = std::getenv(variable); v != nullptr && *v == '/')
            file_manager::push_unique_path(dirs, fs::path(v).lexically_normal());
        return dirs;
    };
    const std::vector<fs::path> config = base("XDG_CONFIG_HOME", *home / ".config");
    const std::vector<fs::path> data = base("XDG_DATA_HOME", *home / ".local" / "share");
    const std::vector<fs::path> cache = base("XDG_CACHE_HOME", *home / ".cache");
    auto add = [&](const fs::path& p, LaterPlace::Make make) { out.push_back({p, make}); };
    // Existing entries of `dir` whose names start with `prefix` (other versions of a folder).
    auto add_versions = [&](const fs::path& dir, std::string_view prefix) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().native().starts_with(prefix)) add(it->path(), LaterPlace::OnlyExisting);
    };

    // Shell start-up files: run by every login or interactive shell, the user's terminals and the
    // desktop session's start included. A present ~/.bash_profile or ~/.bash_login hides ~/.profile
    // from bash, so no empty one may stand in for a missing one.
    for (const char* name : {".bashrc", ".profile", ".bash_logout"}) add(*home / name, LaterPlace::EmptyFile);
    for (const char* name : {".bash_profile", ".bash_login"}) add(*home / name, LaterPlace::OnlyExisting);
    // zsh reads all of its files; empty ones stand in only where zsh is there to read them.
    const LaterPlace::Make zsh =
        platform::system_program("zsh") ? LaterPlace::EmptyFile : LaterPlace::OnlyExisting;
    for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"}) add(*home / name, zsh);
    // The graphical session's start: Debian's Xsession sources ~/.xsessionrc, display managers
    // ~/.xprofile, pam_env reads ~/.pam_environment (LD_PRELOAD for the whole session) where
    // user_readenv is on; a present ~/.xsession or ~/.xinitrc replaces the session itself.
    for (const char* name : {".xsessionrc", ".xprofile", ".pam_environment"})
        add(*home / name, LaterPlace::EmptyFile);
    for (const char* name : {".xsession", ".xinitrc"}) add(*home / name, LaterPlace::OnlyExisting);
    // Programs on the PATH that ~/.profile builds, first in line: where the desktop, xdg-open and
    // a shell find their helpers by name.
    add(*home / ".local" / "bin", LaterPlace::Folder);
    // authorized_keys lets a key log in; config runs ProxyCommand and LocalCommand at a connection.
    add(*home / ".ssh", LaterPlace::Folder);
    // ImageMagick's configuration: delegates.xml names the programs it runs for a format.
    add(*home / ".magick", LaterPlace::Folder);
    // Legacy PulseAudio folder: used in place of ~/.config/pulse when it exists (see below).
    add(*home / ".pulse", LaterPlace::OnlyExisting);
    // The editors the window opens a folder in: extensions are code run at the editor's start, and
    // its settings name programs it runs (git.path, terminal profiles).
    for (const char* name : {".vscode", ".cursor"}) add(*home / name, LaterPlace::OnlyExisting);

    for (const fs::path& c : config) {
        // The desktop session starts the entries of autostart at login; the user's service
        // manager starts its units and takes its environment (LD_PRELOAD, GTK_MODULES, PATH for
        // everything it starts) from environment.d.
        for (const char* name : {"autostart", "systemd", "environment.d"}) add(c / name, LaterPlace::Folder);
        // settings.ini's gtk-modules loads shared objects into every GTK program, the window included.
        for (const char* name : {"gtk-3.0", "gtk-4.0"}) add(c / name, LaterPlace::Folder);
        add_versions(c, "gtk-");
        add(c / "ImageMagick", LaterPlace::Folder);
        // xdg-open and GIO pick the program for a link or a folder from these lists; an empty list
        // leaves the system's choice.
        add(c / "mimeapps.list", LaterPlace::EmptyFile);
        if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP"); desktops != nullptr) {
            std::string_view rest(desktops);
            while (!rest.empty()) {
                std::string_view one = rest.substr(0, rest.find(':'));
                rest = one.size() < rest.size() ? rest.substr(one.size() + 1) : std::string_view();
                std::string name = util::ascii_lower(std::string(one));
                bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
                    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
                });
                if (plain) add(c / (name + "-mimeapps.list"), LaterPlace::EmptyFile);
            }
        }
        // GSettings: the settings daemon hands the GTK modules and the default terminal named
        // there to every program of the session.
        add(c / "dconf", LaterPlace::Folder);
        // Sound: a client with no server starts client.conf's daemon-binary (the page's audio is
        // such a client); PipeWire loads the modules its configuration names and WirePlumber runs
        // Lua scripts from its folder at their next start.
        for (const char* name : {"pulse", "pipewire", "wireplumber"}) add(c / name, LaterPlace::Folder);
        for (const char* name : {"Code", "Cursor"}) add(c / name, LaterPlace::OnlyExisting);
    }
    for (const fs::path& d : data) {
        // Plugins the window's media (GStreamer) loads.
        add(d / "gstreamer-1.0", LaterPlace::Folder);
        add_versions(d, "gstreamer-");
        // Desktop entries name the program a link, a folder or a menu runs, and its mimeapps.list.
        add(d / "applications", LaterPlace::Folder);
        // Session services: the bus starts the program a service file names when a name is asked
        // for (portals, GVFS and accessibility, which GTK asks for).
        add(d / "dbus-1", LaterPlace::Folder);
    }
    // GStreamer's plugin registry names the shared objects it loads.
    for (const fs::path& c : cache) add(c / "gstreamer-1.0", LaterPlace::Folder);
    return out;
}

View unseen_view(const std::optional<fs::path>& session_folder) {
    View view;
    view.writable.emplace();
    const std::optional<fs::path> home = home_folder();
    auto add = [&](const fs::path& p, bool granted) {
        if (p.empty() || !p.is_absolute()) return;
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        if (ec || !fs::is_directory(real, ec)) return;
        // A temporary folder holding the home folder does not make it writable.
        if (granted && home && is_below_or_equal(*home, real)) view.home_read_only = false;
        if (!granted && home && file_manager::paths_equal(real, *home)) return;
        file_manager::push_unique_path(*view.writable, real);
    };
    if (auto lists = file_manager::load_access_lists()) {
        if (lists->allow_all_directories) return View{};
        for (const auto& r : lists->default_allowed_roots) add(r, true);
        for (const auto& r : lists->runtime_allowed_roots) add(r, true);
    }
    if (session_folder) add(*session_folder, true);
    for (const char* t : {"/tmp", "/var/tmp"}) add(t, false);
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t == '/') add(t, false);
    for (const auto& w : *view.writable)
        if (w == w.root_path()) return View{};
    return view;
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
    for (fs::directory_iterator it(home::get_settings_dir(), ec), end; !ec && it != end; it.increment(ec))
        own_files.push_back(it->path());
    for (const auto& f : own_files) {
        struct stat st {};
        if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
            return std::string(kLinkedFileReason) + file_manager::path_to_string(f);
    }
    // Without a network namespace of its own the command shares ours, abstract sockets included.
    if (!network_available()) return std::string(kNoNetworkReason);
    return std::nullopt;
}

}  // namespace tools::confinement
