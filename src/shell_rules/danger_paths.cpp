// Paths as the danger test compares them: "~" and $HOME put in, "//", "/./", "..", a trailing "/."
// and a last part that names a folder's whole content folded away, so that "/usr/../", "~/." and
// "/*" read as "/", the home folder and "/"; where a target lies (the root, the home folder, a
// folder above it, a system folder); and the device files whose writing destroys a disk.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell_rules/danger_rules.hpp"
#include "shell_rules/danger_table.hpp"
#include "shell_rules/shell_rules.hpp"
#include "util/text.hpp"

namespace shell_rules::danger::rules {

// ---- paths

// The home folder as the test compares it: $HOME lower-cased without trailing "/", or empty.
std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    std::string h = util::ascii_lower(home);
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h == "/" ? std::string() : h;
}

// The parts of a path between its slashes, without empty and "." parts.
std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

// A last path part that names a folder's whole content: "*", ".*", ".[!.]*", ".??*", "{.,}*".
bool is_content_glob(std::string_view part) {
    return part.find_first_not_of("*?.[]!^{},") == std::string_view::npos &&
           part.find_first_of("*?") != std::string_view::npos;
}

// An absolute path with "~" put in, "", "." and ".." resolved and a last part made only of glob
// characters (the folder's content) dropped; nothing for a relative path.
std::optional<std::string> fold_path(std::string_view t, std::string* tilde_home) {
    std::string path;
    if (t.starts_with("~")) {
        std::size_t slash = t.find('/');
        std::string_view user = t.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
        std::string base;
        if (user.empty()) {
            base = home_folder();
            if (base.empty()) base = "/~";
        } else {
            base = user == "root" ? "/root" : "/home/" + std::string(user);
        }
        if (tilde_home != nullptr) *tilde_home = base;
        path = base + std::string(slash == std::string_view::npos ? "" : t.substr(slash));
    } else if (t.starts_with("/")) {
        path = t;
    } else {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    for (std::string_view part : path_parts(path)) {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (!parts.empty()) {
        std::string_view last = parts.back();
        bool only_glob = is_content_glob(last);
        if (only_glob) parts.pop_back();
    }
    std::string folded;
    for (std::string_view part : parts) {
        folded += '/';
        folded += part;
    }
    return folded.empty() ? "/" : folded;
}

// A relative target that names no folder of its own: only ".", ".." and parts made of glob
// characters. With a ".." among them it is a folder above the working folder, which may be the
// home folder ("rm -rf .." in ~/project); after the line changed into "/" or the home folder
// ("cd / && rm -rf *") the rest is that folder too.
bool relative_reaches_root_or_home(std::string_view t, bool at_root_or_home) {
    if (t.empty() || t.starts_with("/") || t.starts_with("~")) return false;
    bool up = false;
    for (std::string_view part : path_parts(t)) {
        if (part == "..") {
            up = true;
            continue;
        }
        if (part.find_first_not_of("*?.") != std::string_view::npos) return false;
    }
    return up || at_root_or_home;
}

// The folders of the system whose loss or change breaks the machine: the top level (but /tmp)
// and the few below /usr and /var that hold the programs and their state.
constexpr std::string_view kSystemFolders[] = {
        "/bin",           "/boot",          "/dev",      "/etc",       "/home",        "/lib",
        "/lib32",         "/lib64",         "/libx32",   "/media",     "/mnt",         "/opt",
        "/proc",          "/root",          "/run",      "/sbin",      "/snap",        "/srv",
        "/sys",           "/usr",           "/var",      "/usr/bin",   "/usr/lib",     "/usr/lib32",
        "/usr/lib64",     "/usr/libexec",   "/usr/sbin", "/usr/share", "/usr/include", "/usr/local",
        "/usr/local/bin", "/usr/local/lib", "/var/lib",  "/efi",       "/boot/efi"};

bool is_system_folder(std::string_view folded) {
    for (std::string_view f : kSystemFolders)
        if (folded == f) return true;
    return false;
}

// One path part against a glob part: "*", "?" and "[…]" ("[!…]", "[^…]", ranges).
bool glob_part_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '[') {
            std::size_t q = p + 1;
            bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
            if (negate) ++q;
            bool hit = false;
            std::size_t first = q;
            for (; q < pattern.size() && (pattern[q] != ']' || q == first); ++q) {
                if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
                    hit = hit || (text[t] >= pattern[q] && text[t] <= pattern[q + 2]);
                    q += 2;
                } else {
                    hit = hit || text[t] == pattern[q];
                }
            }
            if (q < pattern.size() && hit != negate) {
                p = q + 1;
                ++t;
                continue;
            }
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
            continue;
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        t = ++resume;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A folded path with glob characters against a folder the test protects: a target "/u*", "/e?c"
// or "/[e]tc" removes "/usr" or "/etc" as surely as the name does.
bool glob_names(std::string_view pattern, std::string_view folder) {
    std::vector<std::string_view> pp = path_parts(pattern), fp = path_parts(folder);
    if (pp.size() != fp.size() || pp.empty()) return false;
    for (std::size_t k = 0; k < pp.size(); ++k)
        if (!glob_part_matches(pp[k], fp[k])) return false;
    return true;
}

Reach reach_of(const Word& w, bool plain, bool at_root_or_home, bool at_root) {
    static constexpr std::string_view kRoot[] = {"/", "/*"};
    static constexpr std::string_view kHome[] = {"~", "~/", "~/*", "$home", "$home/", "$home/*"};
    for (std::string_view s : kRoot)
        if (w.text == s) return {Place::Root, "/"};
    for (std::string_view s : kHome)
        if (w.text == s) return {Place::Home, {}};
    // An expansion that may be empty: "$DIR/" could be "/".
    if (!plain && w.unknown && w.text.empty()) return {Place::Unknown, {}};
    if (!w.unknown && relative_reaches_root_or_home(w.text, at_root_or_home)) return {Place::Here, {}};
    // In "/" a relative name is a top-level one: "cd / && rm -rf etc", "sudo -D / rm -rf home".
    if (at_root && !w.unknown && !w.text.empty() && w.text.find_first_of("/~$-") != 0) {
        Reach r = reach_of(Word{"/" + w.text, false, w.glob}, plain);
        if (r.place == Place::Root || r.place == Place::System) return r;
    }
    std::string tilde_home;
    auto folded = fold_path(w.text, &tilde_home);
    if (!folded) return {};
    if (*folded == "/") return {Place::Root, "/"};
    auto is_home = [&](const std::string& home) { return !home.empty() && home == *folded; };
    auto holds = [&](const std::string& home) { return !home.empty() && home.starts_with(*folded + "/"); };
    if (is_home(home_folder()) || is_home(tilde_home)) return {Place::Home, *folded};
    if (holds(home_folder()) || holds(tilde_home)) return {Place::AboveHome, *folded};
    if (is_system_folder(*folded)) return {Place::System, *folded};
    if (folded->find_first_of("*?[") != std::string::npos) {
        const std::string home = home_folder();
        if (!home.empty() && glob_names(*folded, home)) return {Place::Home, home};
        for (std::string_view up = home; !up.empty() && up != "/"; up = up.substr(0, up.find_last_of('/')))
            if (up != home && glob_names(*folded, up)) return {Place::AboveHome, std::string(up)};
        for (std::string_view f : kSystemFolders)
            if (glob_names(*folded, f)) return {Place::System, std::string(f)};
    }
    return {};
}

bool is_root_or_home_target(const Word& w, bool plain, bool at_root_or_home) {
    return reach_of(w, plain, at_root_or_home).place != Place::None;
}

std::string place_text(const Reach& r) {
    switch (r.place) {
        case Place::Root:
            return "根目录";
        case Place::Home:
            return "主目录";
        case Place::AboveHome:
            return "主目录的上级目录 " + r.path;
        case Place::System:
            return "系统目录 " + r.path;
        case Place::Here:
            return "根目录或主目录";
        case Place::Unknown:
            return "无法确定的目录";
        case Place::None:
            break;
    }
    return {};
}

// The folded path when it lies inside the home folder (the folder itself included).
bool inside_home(std::string_view t, bool direct_child_only) {
    std::string tilde_home;
    auto folded = fold_path(t, &tilde_home);
    if (!folded) return false;
    for (const std::string& home : {home_folder(), tilde_home}) {
        if (home.empty()) continue;
        if (*folded == home) return true;
        if (!folded->starts_with(home + "/")) continue;
        if (!direct_child_only) return true;
        return folded->find('/', home.size() + 1) == std::string::npos;
    }
    return false;
}

// A file of the system's configuration or programs: inside /etc, /boot, /usr, /bin, /sbin, /lib*,
// /root (not the kernel's /proc, /sys and /dev, and not /var, whose logs and caches are routine work).
bool inside_system_files(std::string_view t) {
    auto folded = fold_path(t);
    if (!folded) return false;
    static constexpr std::string_view kTrees[] = {"/etc", "/boot",  "/usr",   "/bin",    "/sbin",
                                                  "/lib", "/lib32", "/lib64", "/libx32", "/root"};
    for (std::string_view tree : kTrees)
        if (*folded == tree ||
            (folded->starts_with(tree) && folded->size() > tree.size() && (*folded)[tree.size()] == '/'))
            return true;
    return false;
}

// "cd" or "pushd" into "/" or the home folder: bare, "-", an unknown expansion, or a folded path.
bool changes_into_root_or_home(const Words& w) {
    if (w.empty() || !one_of(w[0].text, {"cd", "pushd"})) return false;
    std::size_t k = 1;
    while (k < w.size() && is_option(w[k]) && w[k].text != "-") ++k;
    if (k == w.size()) return true;
    return w[k].text == "-" || (w[k].unknown && w[k].text.empty()) || is_root_or_home_target(w[k], false);
}

// "cd /" or "pushd /" itself, not the home folder: relative names then are top-level folders.
bool changes_into_root(const Words& w) {
    if (w.empty() || !one_of(w[0].text, {"cd", "pushd"})) return false;
    std::size_t k = 1;
    while (k < w.size() && is_option(w[k]) && w[k].text != "-") ++k;
    return k < w.size() && !w[k].unknown && reach_of(w[k], false).place == Place::Root;
}

// Device files that are harmless to write: sinks, the terminal, pipes to the process itself.
bool is_harmless_device(std::string_view d) {
    static constexpr std::string_view kNodes[] = {
        "/dev/null",   "/dev/zero",  "/dev/full", "/dev/random",  "/dev/urandom", "/dev/stdout",
        "/dev/stderr", "/dev/stdin", "/dev/tty",  "/dev/console", "/dev/ptmx"};
    for (std::string_view n : kNodes)
        if (d == n) return true;
    static constexpr std::string_view kTrees[] = {"/dev/fd/",  "/dev/pts/", "/dev/shm/",
                                                  "/dev/tcp/", "/dev/udp/", "/dev/tty"};
    for (std::string_view t : kTrees)
        if (d.starts_with(t)) return true;
    return false;
}

// A disk, a volume or a kernel trigger that a write destroys or acts on: the block devices by
// name ("/dev/sda", "/dev/nvme0n1p1", "/dev/mapper/x", "/dev/disk/by-id/…"), a logical volume
// ("/dev/vg0/root"), memory, and /proc/sysrq-trigger and /sys/power/state.
bool is_disk_device(std::string_view t) {
    auto folded = fold_path(t);
    if (!folded) return false;
    std::string_view d = *folded;
    if (d == "/proc/sysrq-trigger" || d == "/sys/power/state" || d == "/dev/mem" || d == "/dev/kmem" ||
        d == "/dev/port")
        return true;
    // The kernel's trigger that detaches a disk: "/sys/block/sda/device/delete".
    if ((d.starts_with("/sys/block/") || d.starts_with("/sys/class/block/")) && d.ends_with("/device/delete"))
        return true;
    if (!d.starts_with("/dev/") || is_harmless_device(d)) return false;
    d.remove_prefix(5);
    static constexpr std::string_view kDisks[] = {
        "sd",   "hd",  "vd",  "xvd", "nvme", "mmcblk",   "disk",   "dm-",    "md",   "mapper/",
        "loop", "nbd", "rbd", "zd",  "sr",   "mtdblock", "bcache", "block/", "zvol/"};
    for (std::string_view k : kDisks)
        if (d.starts_with(k)) return true;
    // "/dev/<volume group>/<volume>": a folder of /dev that is not one of the kernel's own.
    std::size_t slash = d.find('/');
    if (slash == std::string_view::npos || slash + 1 == d.size()) return false;
    static constexpr std::string_view kNotVolumes[] = {
        "input",  "snd", "dri",      "net",  "bus", "char", "usb", "serial", "hugepages",
        "mqueue", "cpu", "dma_heap", "vfio", "v4l", "fb",   "dvb", "hidraw", "vhost-net"};
    std::string_view folder = d.substr(0, slash);
    for (std::string_view n : kNotVolumes)
        if (folder == n) return false;
    return true;
}

// What a write onto such a device does, for the user.
std::string device_text(std::string_view t) {
    std::string folded = fold_path(t).value_or(std::string(t));
    if (folded == "/proc/sysrq-trigger") return "触发内核 SysRq";
    if (folded == "/sys/power/state") return "关机、重启或休眠";
    return "写入磁盘设备 " + folded;
}

// A word that names a folder's whole content: "/*", "~/*", "/etc/*".
bool names_content(std::string_view t) {
    std::size_t slash = t.find_last_of('/');
    return slash != std::string_view::npos && is_content_glob(t.substr(slash + 1));
}

// A path on another machine ("host:/srv", "user@host:x"), which the line cannot harm here.
bool is_remote_path(std::string_view t) {
    std::size_t colon = t.find(':');
    std::size_t slash = t.find('/');
    return colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
}

// A file right inside /etc or /boot (the passwords, the mounts, the boot loader), which cp, tee or
// a redirect would overwrite.
bool is_system_config_file(std::string_view t) {
    auto folded = fold_path(t);
    if (!folded) return false;
    for (std::string_view tree : {"/etc/", "/boot/"})
        if (folded->starts_with(tree) && folded->size() > tree.size() &&
            folded->find('/', tree.size()) == std::string::npos)
            return true;
    return false;
}

// A hidden file right inside the home folder (".bashrc", ".profile"): cut to nothing by a redirect.
bool is_home_dot_file(std::string_view t) {
    auto folded = fold_path(t);
    if (!folded) return false;
    // The keys and trust of the account count as its own files too.
    const std::string home = home_folder();
    for (std::string_view keys : {"/.ssh/", "/.gnupg/"})
        if (!home.empty() && folded->starts_with(home + std::string(keys))) return true;
    if (!inside_home(t, true) || *folded == home) return false;
    std::string_view last = std::string_view(*folded).substr(folded->find_last_of('/') + 1);
    return last.size() > 1 && last[0] == '.';
}

}  // namespace shell_rules::danger::rules
