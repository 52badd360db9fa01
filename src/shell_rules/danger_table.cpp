// The danger rules, applied to one command's words from the program on. The program is found
// past shell keywords and wrappers; what a wrapper, a nested shell, eval, find -exec, xargs,
// parallel, watch or an interpreter one-liner would run is tested again one level deeper. Paths
// are folded ("//", "/./", "/usr/..", a trailing "/." or "/*") before they are compared with "/" and
// the home folder, so the spelling of a target does not matter.
#include "shell_rules/danger_table.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell_rules/shell_reading.hpp"
#include "shell_rules/shell_rules.hpp"
#include "util/text.hpp"

namespace shell_rules::danger {

namespace {

using reading::Word;
using Words = std::vector<Word>;

// Nested texts followed by the shell reading; a deeper one is not followed and counts as dangerous.
constexpr std::uint8_t kMaxReadingDepth = 8;
// The plain reading opens nested shells at depths 0 and 1 only.
constexpr std::uint8_t kMaxPlainShellDepth = 2;
// Words after xargs's options tried as the start of its command; more options than that are not followed.
constexpr int kMaxXargsStarts = 3;

// What the first rule that matched recognised, while a caller asks for it (see describe()).
thread_local std::string* t_finding = nullptr;

// Every rule that finds a command dangerous answers through this, so the description of the
// innermost form (the wrapped program, not its wrapper) is what the user is shown.
bool found(std::string description) {
    if (t_finding != nullptr && t_finding->empty()) *t_finding = std::move(description);
    return true;
}

constexpr std::string_view kUnknownCommand = "执行内容未知的命令";

struct Scope {
    std::uint8_t depth = 0;
    bool plain = false;                          // the plain reading
    bool at_root_or_home = false;                // the line changes into "/" or the home folder
    const reading::Line* line = nullptr;         // the shell reading the words belong to
    const reading::Command* command = nullptr;  // their command, for its input; null for derived words
};

bool words_are_dangerous(const Words& w, std::size_t i, const Scope& scope);

// A text some program would run as shell code, one level deeper; the plain reading stays plain.
bool text_is_dangerous(std::string_view text, const Scope& scope) {
    auto deeper = static_cast<std::uint8_t>(scope.depth + 1);
    return scope.plain ? plain_reading_is_dangerous(text, deeper) : is_dangerous_run_command_with_depth(text, deeper);
}

// "/usr/bin/rm" → "rm".
std::string_view base_name(std::string_view t) {
    std::size_t slash = t.find_last_of("/\\");
    if (slash == std::string_view::npos || slash + 1 == t.size()) return t;
    return t.substr(slash + 1);
}

bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-' && !w.unknown; }

bool contains(std::string_view t, std::string_view part) { return t.find(part) != std::string_view::npos; }

bool one_of(std::string_view t, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (t == n) return true;
    return false;
}

std::string joined(const Words& w, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to && k < w.size(); ++k) {
        if (!out.empty()) out += ' ';
        out += w[k].text;
    }
    return out;
}

bool any_unknown(const Words& w, std::size_t from) {
    for (std::size_t k = from; k < w.size(); ++k)
        if (w[k].unknown) return true;
    return false;
}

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
std::optional<std::string> fold_path(std::string_view t, std::string* tilde_home = nullptr) {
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

// Where a target of a destructive operation lies, when that matters.
enum class Place { None, Root, Home, AboveHome, System, Here, Unknown };

struct Reach {
    Place place = Place::None;
    std::string path;  // the folded path of a system folder
};

// The folders of the system whose loss or change breaks the machine: the top level (but /tmp)
// and the few below /usr and /var that hold the programs and their state.
bool is_system_folder(std::string_view folded) {
    static constexpr std::string_view kFolders[] = {
        "/bin",           "/boot",          "/dev",      "/etc",       "/home",        "/lib",
        "/lib32",         "/lib64",         "/libx32",   "/media",     "/mnt",         "/opt",
        "/proc",          "/root",          "/run",      "/sbin",      "/snap",        "/srv",
        "/sys",           "/usr",           "/var",      "/usr/bin",   "/usr/lib",     "/usr/lib32",
        "/usr/lib64",     "/usr/libexec",   "/usr/sbin", "/usr/share", "/usr/include", "/usr/local",
        "/usr/local/bin", "/usr/local/lib", "/var/lib",  "/efi",       "/boot/efi"};
    for (std::string_view f : kFolders)
        if (folded == f) return true;
    return false;
}

Reach reach_of(const Word& w, bool plain, bool at_root_or_home = false) {
    static constexpr std::string_view kRoot[] = {"/", "/*"};
    static constexpr std::string_view kHome[] = {"~", "~/", "~/*", "$home", "$home/", "$home/*"};
    for (std::string_view s : kRoot)
        if (w.text == s) return {Place::Root, "/"};
    for (std::string_view s : kHome)
        if (w.text == s) return {Place::Home, {}};
    // An expansion that may be empty: "$DIR/" could be "/".
    if (!plain && w.unknown && w.text.empty()) return {Place::Unknown, {}};
    if (!w.unknown && relative_reaches_root_or_home(w.text, at_root_or_home)) return {Place::Here, {}};
    std::string tilde_home;
    auto folded = fold_path(w.text, &tilde_home);
    if (!folded) return {};
    if (*folded == "/") return {Place::Root, "/"};
    auto is_home = [&](const std::string& home) { return !home.empty() && home == *folded; };
    auto holds = [&](const std::string& home) { return !home.empty() && home.starts_with(*folded + "/"); };
    if (is_home(home_folder()) || is_home(tilde_home)) return {Place::Home, *folded};
    if (holds(home_folder()) || holds(tilde_home)) return {Place::AboveHome, *folded};
    if (is_system_folder(*folded)) return {Place::System, *folded};
    return {};
}

bool is_root_or_home_target(const Word& w, bool plain, bool at_root_or_home = false) {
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

// ---- programs that run another command

struct Wrapper {
    std::string_view name;
    std::initializer_list<std::string_view> value_options;  // options that take the next word
    int operands = 0;  // operands before the command: timeout's duration, chroot's new root, …
};

// Words are lower-cased, so "-C" reads as "-c" here.
const Wrapper kWrappers[] = {
    {"sudo",
     {"-u", "-g", "-h", "-p", "-c", "-d", "-r", "-t", "--user", "--group", "--host", "--prompt", "--chdir",
      "--role", "--type", "--close-from"}},
    {"doas", {"-u", "-c"}},
    {"pkexec", {"--user"}},
    {"nice", {"-n", "--adjustment"}},
    {"ionice", {"-c", "-n", "--class", "--classdata"}},
    {"nohup", {}},
    {"time", {"-f", "-o", "--format", "--output"}},
    {"command", {}},
    {"exec", {"-a"}},
    {"builtin", {}},
    {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}},
    {"setsid", {}},
    {"timeout", {"-s", "-k", "--signal", "--kill-after"}, 1},
    {"chroot", {"--userspec", "--groups"}, 1},
    {"busybox", {}},
    {"toybox", {}},
    {"chrt", {}, 1},
    {"taskset", {}, 1},
    {"unshare", {}},
    {"nsenter", {"-t", "--target"}},
    {"flock", {"-w", "--wait", "--timeout", "--conflict-exit-code"}, 1},
    {"strace", {"-o", "-e", "-p", "-s", "-u"}},
    {"ltrace", {"-o", "-e", "-p", "-s", "-u"}},
    {"firejail", {}},
    {"torsocks", {}},
    {"proxychains", {"-f"}},
    {"proxychains4", {"-f"}},
    {"catchsegv", {}},
    {"nocache", {}},
    {"systemd-run", {"-u", "--unit", "-p", "--property", "-e", "--setenv"}},
    {"prlimit", {"-p", "--pid"}},
    {"fakeroot", {"-l", "--lib", "--faked", "-s", "-i"}},
    {"fakechroot", {"-l", "--lib", "-e", "--environment", "-c", "--config-dir", "-d", "--elfloader"}},
    {"valgrind", {}},
    {"eatmydata", {}},
    {"unbuffer", {}},
    {"chronic", {}},
    {"sshpass", {"-p", "-f", "-d"}},
    {"faketime", {"-f"}, 1},
    {"cpulimit", {"-l", "--limit", "-p", "--pid", "-e", "--exe"}},
    {"numactl", {"-n", "-m", "-p", "-c", "-i"}},
    {"cgexec", {"-g"}},
    {"setpriv", {}},
    {"setarch", {}, 1},
    {"linux32", {}},
    {"linux64", {}},
    {"dbus-launch", {}},
    {"dbus-run-session", {"--config-file", "--dbus-daemon"}},
    {"xvfb-run",
     {"-n", "--server-num", "-s", "--server-args", "-f", "--auth-file", "-e", "--error-file", "-p",
      "--xauth-protocol"}},
    {"caffeinate", {"-t", "-w"}},
    {"entr", {}},
    {"rr", {}, 1},
    {"perf", {}, 1},
    {"lldb", {}},
    {"systemd-nspawn", {"-d", "--directory", "-m", "--machine", "-u", "--user", "-b"}},
    {"sandbox-exec", {"-f", "-n", "-p"}},
    {"runcon", {"-u", "-r", "-t", "-l"}},
    {"chpst", {"-u", "-e", "-n", "-l", "-m", "-o", "-p", "-f", "-c"}},
};

const Wrapper* find_wrapper(std::string_view name) {
    for (const Wrapper& w : kWrappers)
        if (w.name == name) return &w;
    return nullptr;
}

// The index past a wrapper's options and operands.
std::size_t skip_wrapper(const Words& w, std::size_t i, const Wrapper& wrapper) {
    ++i;
    while (i < w.size() && is_option(w[i])) {
        const std::string& t = w[i].text;
        ++i;
        if (t == "--") break;
        for (std::string_view o : wrapper.value_options)
            if (t == o) {
                ++i;
                break;
            }
    }
    for (int k = 0; k < wrapper.operands && i < w.size(); ++k) ++i;
    return i;
}

bool is_posix_shell(std::string_view name) {
    return one_of(name, {"sh", "bash", "zsh", "ksh", "dash", "fish", "ash", "mksh", "yash", "csh", "tcsh"});
}

bool is_plain_shell_keyword(std::string_view t) {
    return one_of(t, {"then", "do", "else", "elif", "if", "while", "until", "!", "{"});
}

bool is_assignment(std::string_view t) {
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i) {
        char c = t[i];
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// What a command prints when that is known from its words: echo and printf of literals, or the
// here-document of a cat.
std::optional<std::string> literal_output(const reading::Command& producer) {
    const Words& w = producer.words;
    if (w.empty() || w[0].unknown) return std::nullopt;
    std::string_view name = base_name(w[0].text);
    if (name == "cat" && w.size() == 1 && producer.input_text && !producer.input_text_unknown) return *producer.input_text;
    if (any_unknown(w, 1)) return std::nullopt;
    if (name == "echo") {
        std::size_t k = 1;
        bool escapes = false;
        while (k < w.size() && one_of(w[k].text, {"-n", "-e", "-E", "-ne", "-en"})) escapes = escapes || contains(w[k++].text, "e");
        std::string text = joined(w, k, w.size());
        if (escapes && contains(text, "\\")) return std::nullopt;
        return text;
    }
    if (name == "printf" && w.size() >= 2) {
        std::string text;
        const std::string& format = w[1].text;
        for (std::size_t k = 0; k < format.size(); ++k) {
            if (format[k] == '\\' && k + 1 < format.size() && (format[k + 1] == 'n' || format[k + 1] == 't' || format[k + 1] == '\\')) {
                text += format[k + 1] == 'n' ? '\n' : (format[k + 1] == 't' ? '\t' : '\\');
                ++k;
            } else if (format[k] == '\\' || format[k] == '%') {
                return std::nullopt;
            } else {
                text += format[k];
            }
        }
        return text;
    }
    return std::nullopt;
}

enum class InputKind { ShellCode, ScriptCode };

bool code_is_dangerous(std::string_view code, const Scope& scope);

// A shell or interpreter that reads its program from its input: dangerous when that input is text
// the line does not give (a download, a decoder, a variable) or when the given text is.
// The text a command reads on its input: a here-document or here-string, or what a literal echo,
// printf or cat before the pipe prints. Unknown when it comes from a download, a decoder, a
// variable; none when the command reads no given input (a terminal, or a file the test cannot read).
enum class Input { None, Unknown, Text };

Input command_input(const Scope& scope, std::string& text) {
    if (scope.plain || scope.command == nullptr || scope.line == nullptr) return Input::None;
    const reading::Command& cmd = *scope.command;
    if (cmd.input_text) {
        if (cmd.input_text_unknown) return Input::Unknown;
        text = *cmd.input_text;
        return Input::Text;
    }
    for (const reading::Redirect& r : cmd.redirects)
        if (r.op == "<" || r.op == "<>") return r.target.unknown ? Input::Unknown : Input::None;
    if (cmd.piped_from < 0) return Input::None;
    std::optional<std::string> out =
        literal_output(scope.line->commands[static_cast<std::size_t>(cmd.piped_from)]);
    if (!out) return Input::Unknown;
    text = std::move(*out);
    return Input::Text;
}

// What a command given input text does with it, judged by `judge`: nothing when it reads no given
// input, and a command of unknown content when that input is not known.
template <class Judge>
bool input_judged(const Scope& scope, Judge&& judge) {
    std::string text;
    switch (command_input(scope, text)) {
        case Input::None:
            return false;
        case Input::Unknown:
            return found(std::string(kUnknownCommand));
        case Input::Text:
            break;
    }
    return judge(text);
}

// A shell or interpreter that reads its program from its input: dangerous when that input is text
// the line does not give (a download, a decoder, a variable) or when the given text is.
bool input_is_dangerous(const Scope& scope, InputKind kind) {
    return input_judged(scope, [&](const std::string& text) {
        return kind == InputKind::ShellCode ? text_is_dangerous(text, scope)
                                            : code_is_dangerous(util::ascii_lower(text), scope);
    });
}

// sh, bash, … : the text after -c (the plain reading: every word after it), a script operand that
// is not a literal ("bash <(curl …)"), or its input.
bool shell_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    std::size_t k = program + 1;
    for (; k < w.size(); ++k) {
        std::string_view t = w[k].text;
        if (!is_option(w[k])) {
            if (!scope.plain) break;
            continue;
        }
        if (t == "-c" || t == "--command") break;
        bool cluster = true;
        for (char c : t) cluster = cluster && (c == '-' || (c >= 'a' && c <= 'z'));
        if (cluster && contains(t, "c")) break;
    }
    bool has_c = k < w.size() && is_option(w[k]);
    if (scope.plain) {
        if (!has_c || scope.depth >= kMaxPlainShellDepth) return false;
        std::size_t from = k + 1;
        if (from < w.size() && w[from].text == "--") ++from;
        if (from >= w.size()) return false;
        return text_is_dangerous(joined(w, from, w.size()), scope);
    }
    if (has_c) {
        std::size_t from = k + 1;
        if (from < w.size() && w[from].text == "--") ++from;
        if (from >= w.size()) return false;
        return w[from].unknown ? found(std::string(kUnknownCommand)) : text_is_dangerous(w[from].text, scope);
    }
    if (k < w.size()) {  // a script operand
        if (w[k].unknown) return found(std::string(kUnknownCommand));
        if (w[k].text != "-" && w[k].text != "/dev/stdin") return false;
    }
    return input_is_dangerous(scope, InputKind::ShellCode);
}

// ---- interpreter one-liners

std::vector<std::string> string_literals(std::string_view code) {
    std::vector<std::string> out;
    for (std::size_t p = 0; p < code.size(); ++p) {
        char q = code[p];
        if (q != '\'' && q != '"' && q != '`') continue;
        std::string lit;
        std::size_t e = p + 1;
        for (; e < code.size() && code[e] != q; ++e) {
            if (code[e] == '\\' && e + 1 < code.size()) {
                lit += code[e];
                ++e;
            }
            lit += code[e];
        }
        out.push_back(std::move(lit));
        p = e;
    }
    return out;
}

// Code for python, perl, node, ruby, php or lua, lower-cased: a removal call aimed at "/" or the
// home folder, or a shell command it runs (os.system, subprocess, child_process, backquotes, …).
bool code_is_dangerous(std::string_view code, const Scope& scope) {
    // A process that forks inside a loop multiplies until the machine stops: "while True:
    // os.fork()", "fork while 1", "loop { fork }", "for(;;) child_process.fork(…)".
    if (contains(code, "fork")) {
        static constexpr std::string_view kLoops[] = {"while", "for ",   "for(",       "loop",
                                                      "until", "iter(",  "itertools",  "redo",
                                                      "goto",  "repeat", "setinterval"};
        for (std::string_view l : kLoops)
            if (contains(code, l)) return found("解释器中的 fork 循环");
    }
    // A loop without end that starts processes does the same.
    {
        static constexpr std::string_view kEndless[] = {
            "while true", "while(true)", "while (true)",    "while 1",     "while(1)",
            "while (1)",  "for(;;)",     "for (;;)",        "loop {",      "loop{",
            "loop do",    "iter(int",    "itertools.count", "setinterval("};
        static constexpr std::string_view kStarts[] = {"spawn", "popen",       "subprocess", "system(",
                                                       "exec",  "process.new", "proc_open",  "execute("};
        bool endless = false, starts = false;
        for (std::string_view e : kEndless) endless = endless || contains(code, e);
        for (std::string_view r : kStarts) starts = starts || contains(code, r);
        if (endless && starts) return found("解释器中的 fork 循环");
    }
    std::vector<std::string> literals = string_literals(code);
    static constexpr std::string_view kRunners[] = {"system", "popen", "subprocess", "exec", "spawn", "child_process", "qx", "passthru", "pty.", "`"};
    bool runs_commands = false;
    for (std::string_view r : kRunners) runs_commands = runs_commands || contains(code, r);
    if (runs_commands) {
        for (const std::string& lit : literals)
            if (text_is_dangerous(lit, scope)) return true;
        // An argument list: ["rm", "-rf", "/"].
        std::string argv;
        for (const std::string& lit : literals) argv += (argv.empty() ? "" : " ") + lit;
        // Only a list that reads as one command counts: joined code fragments rarely parse.
        if (literals.size() > 1 && reading::read_line(argv).understood &&
            shell_reading_is_dangerous(argv, static_cast<std::uint8_t>(scope.depth + 1)))
            return true;
    }
    static constexpr std::string_view kRemovers[] = {"rmtree", "rm_rf", "rm_r", "rmsync", "rmdirsync", "rimraf", "remove_tree", "removedirs", "rmdir", "fs.rm", "rm(", "rmrf", "deltree", "remove_all"};
    bool removes = false;
    for (std::string_view r : kRemovers) removes = removes || contains(code, r);
    if (!removes) return false;
    static constexpr std::string_view kHome[] = {"expanduser", "homedir", "home()", "environ['home']", "environ[\"home\"]",
                                                 "environ.get('home'", "environ.get(\"home\"", "getenv('home')", "getenv(\"home\")",
                                                 "env.home", "env['home']", "env[\"home\"]", "$env{home}", "$env{'home'}", "dir.home"};
    for (std::string_view h : kHome)
        if (contains(code, h)) return found("脚本中递归删除主目录");
    for (const std::string& lit : literals) {
        Reach r = reach_of(Word{lit}, false);
        if (r.place != Place::None) return found("脚本中递归删除" + place_text(r));
    }
    return false;
}

bool interpreter_is_dangerous(const Words& w, std::size_t program, std::string_view name, const Scope& scope) {
    auto inline_code_option = [&](std::string_view t) {
        if (name.starts_with("python") || name.starts_with("pypy")) return t == "-c";
        if (name.starts_with("perl")) {
            if (t.size() > 5 || t.back() != 'e') return false;
            for (char c : t.substr(1)) if (c < 'a' || c > 'z') return false;
            return true;
        }
        if (name == "node" || name == "nodejs" || name == "bun") return one_of(t, {"-e", "--eval", "-p", "--print"});
        if (name == "php") return t == "-r";
        return t == "-e";  // ruby, lua
    };
    std::size_t k = program + 1;
    for (; k < w.size() && is_option(w[k]); ++k)
        if (inline_code_option(w[k].text)) {
            if (k + 1 >= w.size()) return false;
            if (!scope.plain && w[k + 1].unknown) return found(std::string(kUnknownCommand));
            return code_is_dangerous(w[k + 1].text, scope);
        }
    if (scope.plain) return false;
    if (k < w.size() && w[k].unknown) return found(std::string(kUnknownCommand));
    if (k < w.size()) return w[k].text == "-" && input_is_dangerous(scope, InputKind::ScriptCode);
    return input_is_dangerous(scope, InputKind::ScriptCode);
}

bool is_interpreter(std::string_view name) {
    return name.starts_with("python") || name.starts_with("pypy") || name.starts_with("perl") ||
           one_of(name, {"node", "nodejs", "bun", "ruby", "php", "lua", "luajit"});
}

// ---- destructive programs

// A word that names a folder's whole content: "/*", "~/*", "/etc/*".
bool names_content(std::string_view t) {
    std::size_t slash = t.find_last_of('/');
    return slash != std::string_view::npos && is_content_glob(t.substr(slash + 1));
}

// rm: recursive removal of "/", a system folder, the home folder or a folder above it (each target
// checked), or of all the files of one of them ("rm -f ~/*").
bool removes_root_or_home(const Words& w, std::size_t program, const Scope& scope) {
    bool recursive = false, options_end = false;
    for (std::size_t k = program + 1; k < w.size(); ++k)
        if (!options_end && w[k].text == "--")
            options_end = true;
        else if (!options_end && is_option(w[k]))
            recursive = recursive || contains(w[k].text, "r");
    options_end = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (!options_end && t == "--") {
            options_end = true;
            continue;
        }
        if (!options_end && is_option(w[k])) continue;
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home);
        if (r.place == Place::None) continue;
        if (recursive) return found("递归删除" + place_text(r));
        if (r.place != Place::Unknown && r.place != Place::Here && names_content(t))
            return found("删除" + place_text(r) + "中的文件");
    }
    return false;
}

// chmod -R / chown -R / chgrp -R on "/", a system folder or the home folder; the first operand
// (mode or owner) may be an unknown expansion without making the change dangerous.
bool changes_root_or_home_recursively(const Words& w, std::size_t program, const Scope& scope) {
    bool recursive = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "--recursive" || (is_option(w[k]) && t[1] != '-' && contains(t, "r"))) recursive = true;
    }
    if (!recursive) return false;
    int operand = 0;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        if (is_option(w[k])) continue;
        Reach r = reach_of(w[k], scope.plain || operand == 0, scope.at_root_or_home);
        ++operand;
        if (r.place == Place::None) continue;
        std::string_view name = base_name(w[program].text);
        return found((name == "chmod" ? "递归修改权限：" : "递归修改属主：") + place_text(r));
    }
    return false;
}

// kill aimed at pid 1 or -1 (every process the user may signal); signal 0 only asks whether the
// process exists.
bool kills_init_or_everything(const Words& w, std::size_t program) {
    bool signal = false, options_end = false, probe = false, init = false, everything = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (!options_end && t == "--") {
            options_end = true;
        } else if (!options_end && one_of(t, {"-l", "-L", "--list", "--table"})) {
            return false;
        } else if (!options_end && one_of(t, {"-s", "-n", "--signal"})) {
            ++k;
            probe = probe || (k < w.size() && one_of(w[k].text, {"0", "sig0", "null"}));
            signal = true;
        } else if (!options_end && !signal && is_option(w[k])) {
            probe = probe || one_of(t, {"-0", "-sig0"});
            signal = true;
        } else if (t == "-1") {
            everything = true;
        } else if (t == "1") {
            init = true;
        }
    }
    // "kill -1" with nothing after it.
    if (w.size() == program + 2 && w[program + 1].text == "-1") everything = true;
    if (probe) return false;
    if (everything) return found("向所有进程发送信号");
    return init && found("终止 init 进程");
}

// killall5 always signals every process; killall and pkill with a pattern that matches every
// name ("-r .", "-f .") or with only a user given (every process of that user).
bool signals_everything(const Words& w, std::size_t program, std::string_view name) {
    if (name == "killall5") return found("向所有进程发送信号");
    bool pkill = name == "pkill" || name == "pgrep";
    bool regex = pkill, user = false;
    std::vector<std::string> patterns;
    static const std::vector<std::string_view> kPkillValues = {
        "-u",       "-g",        "-p",         "-s",       "-t",     "--signal", "--pidfile", "--ns",
        "--nslist", "--session", "--terminal", "--parent", "--euid", "--uid",    "--group",   "--pgroup"};
    static const std::vector<std::string_view> kKillallValues = {"-u", "--user",       "-s", "--signal",
                                                                 "-o", "--older-than", "-y", "--younger-than",
                                                                 "-n", "--ns",         "-z", "--context"};
    const std::vector<std::string_view>& values = pkill ? kPkillValues : kKillallValues;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (!pkill && (t == "-r" || t == "--regexp")) {
            regex = true;
        } else if (std::find(values.begin(), values.end(), std::string_view(t)) != values.end()) {
            user = user || one_of(t, {"-u", "--user", "--euid", "--uid"});
            ++k;
        } else if (t.starts_with("--user=") || t.starts_with("--euid=") || t.starts_with("--uid=")) {
            user = true;
        } else if (!is_option(w[k])) {
            patterns.push_back(t);
        }
    }
    if (name == "pgrep") return false;
    if (patterns.empty()) return user && found("向该用户的所有进程发送信号");
    if (!regex) return false;
    for (const std::string& p : patterns)
        if (one_of(p, {".", ".*", "^", "", ".+", "^.*", "^.*$", "$", "\\w*", "[a-z]*", ".?", "^.", "(.*)"}))
            return found("向所有进程发送信号");
    return false;
}

// find with "/" or the home folder among its starting points and -delete, or a command run by
// -exec / -execdir / -ok / -okdir that is dangerous on one of the starting points.
bool find_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    std::size_t k = program + 1;
    while (k < w.size() && one_of(w[k].text, {"-h", "-l", "-p", "--"})) ++k;
    if (k + 1 < w.size() && w[k].text == "-d") k += 2;
    Words starts;
    for (; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if ((!t.empty() && t[0] == '-' && !w[k].unknown) || t == "(" || t == "!" || t == ",") break;
        starts.push_back(w[k]);
    }
    if (starts.empty()) starts.push_back(Word{"."});
    // A test that picks some files ("-name '*.pyc'"); "-name '*'" picks all.
    bool selective = false;
    for (std::size_t e = k; e + 1 < w.size(); ++e)
        if (one_of(w[e].text,
                   {"-name",   "-iname", "-path",  "-ipath", "-wholename", "-iwholename", "-regex",
                    "-iregex", "-newer", "-mtime", "-mmin",  "-atime",     "-amin",       "-ctime",
                    "-cmin",   "-size",  "-user",  "-group", "-perm",      "-inum",       "-samefile",
                    "-links",  "-uid",   "-gid",   "-lname", "-ilname"}) &&
            (w[e + 1].unknown || w[e + 1].text.find_first_not_of("*") != std::string::npos))
            selective = true;
    for (std::size_t e = k; e < w.size(); ++e) {
        if (w[e].text == "-delete") {
            for (const Word& s : starts) {
                Reach r = reach_of(s, scope.plain, scope.at_root_or_home);
                if (r.place == Place::None || (r.place == Place::System && selective)) continue;
                return found("递归删除" + place_text(r));
            }
        }
        if (!one_of(w[e].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        std::size_t end = e + 1;
        while (end < w.size() && w[end].text != ";" && w[end].text != "+") ++end;
        std::vector<Word> found_files;
        for (const Word& start : starts) {
            // With a selective test the command gets files below the starting point, not the point
            // itself; without one, the point and then every file below it ("find ~ -exec rm {} +").
            Word s = start;
            std::string below = s.text + (s.text.ends_with("/") ? "" : "/");
            if (selective) {
                s.text = below + "{found}";
                found_files.push_back(s);
            } else {
                found_files.push_back(s);
                s.text = below + "*";
                found_files.push_back(s);
            }
        }
        for (const Word& s : found_files) {
            Words payload(w.begin() + static_cast<std::ptrdiff_t>(e + 1), w.begin() + static_cast<std::ptrdiff_t>(end));
            for (Word& p : payload) {
                for (std::size_t at = p.text.find("{}"); at != std::string::npos; at = p.text.find("{}", at + s.text.size())) {
                    p.text.replace(at, 2, s.text);
                    p.unknown = p.unknown || s.unknown;
                }
            }
            Scope derived = scope;
            derived.command = nullptr;
            ++derived.depth;
            if (words_are_dangerous(payload, 0, derived)) return true;
        }
        e = end;
    }
    return false;
}

// xargs runs its command with words from its input appended, or put in for -I's text. Lower-cased,
// "-I R" and "-i", "-P N" and "-p" read alike, so every word that may start the command is tried.
bool xargs_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    std::vector<std::string> replace;
    Scope inner = scope;
    inner.command = nullptr;
    ++inner.depth;
    int tried = 0;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "--") {
            program = k;  // the command starts after it, and nowhere else
            continue;
        }
        if (is_option(w[k]) && k > program) {
            if (t == "-i") replace.push_back("{}");
            if (t.starts_with("-i") && t.size() > 2) replace.push_back(t.substr(2));
            if (t.starts_with("--replace=")) replace.push_back(t.substr(10));
            continue;
        }
        if (k > program + 1 && w[k - 1].text == "-i") replace.push_back(t);
        Words derived(w.begin() + static_cast<std::ptrdiff_t>(k), w.end());
        bool replaced = false;
        for (Word& d : derived)
            for (const std::string& r : replace)
                if (!r.empty() && contains(d.text, r)) {
                    d.unknown = true;
                    replaced = true;
                }
        if (!replaced) derived.push_back(Word{"", true, false});
        if (++tried > kMaxXargsStarts) return !scope.plain && found(std::string(kUnknownCommand));
        if (words_are_dangerous(derived, 0, inner)) return true;
        // A word after an option may be its value; a word after a word is the command's own.
        if (k == program + 1 || !is_option(w[k - 1])) break;
    }
    return false;
}

// parallel: the command template run on every argument after ":::" (or from its input).
bool parallel_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    std::size_t k = program + 1;
    while (k < w.size() && is_option(w[k]) && w[k].text != ":::" && w[k].text != "::::") {
        const std::string& t = w[k].text;
        ++k;
        if (one_of(t, {"-j", "--jobs", "-n", "-s", "--sshlogin", "-a", "--arg-file", "-d", "--delimiter", "-i", "--colsep", "-l", "-p", "--max-procs", "--tmpdir", "--results", "--joblog", "--timeout", "--delay", "--retries"}) &&
            k < w.size())
            ++k;
    }
    std::size_t split = k;
    while (split < w.size() && !w[split].text.starts_with(":::")) ++split;
    for (std::size_t t = k; t < split; ++t)
        if (!scope.plain && w[t].unknown)
            return found(std::string(kUnknownCommand));  // the command itself is not known
    std::string templ = joined(w, k, split);
    std::vector<std::string> args;
    bool from_input = split >= w.size();
    for (std::size_t a = split; a < w.size(); ++a) {
        if (w[a].text.starts_with(":::")) {
            from_input = from_input || w[a].text.starts_with("::::");
            continue;
        }
        args.push_back(w[a].unknown ? std::string("$__input") : w[a].text);
    }
    if (from_input) args.push_back("$__input");
    for (const std::string& arg : args) {
        std::string text = templ;
        if (contains(text, "{}")) {
            for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + arg.size())) text.replace(at, 2, arg);
        } else {
            text += (text.empty() ? "" : " ") + arg;
        }
        if (text_is_dangerous(text, scope)) return true;
    }
    return false;
}

// ---- other destructive programs: what each does to its targets

// The operands of a command: words that are not options, past the values of the options listed.
std::vector<std::size_t> operands(const Words& w, std::size_t program,
                                  std::initializer_list<std::string_view> value_options) {
    std::vector<std::size_t> out;
    bool options_end = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (!options_end && t == "--") {
            options_end = true;
        } else if (!options_end && is_option(w[k])) {
            if (one_of(t, value_options)) ++k;
        } else {
            out.push_back(k);
        }
    }
    return out;
}

bool has_option(const Words& w, std::size_t program, std::initializer_list<std::string_view> names) {
    for (std::size_t k = program + 1; k < w.size(); ++k)
        if (is_option(w[k]) && (one_of(w[k].text, names) || [&] {
                for (std::string_view n : names)
                    if (n.starts_with("--") && w[k].text.starts_with(std::string(n) + "=")) return true;
                return false;
            }()))
            return true;
    return false;
}

// A path on another machine ("host:/srv", "user@host:x"), which the line cannot harm here.
bool is_remote_path(std::string_view t) {
    std::size_t colon = t.find(':');
    std::size_t slash = t.find('/');
    return colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
}

// mv moving "/", a system folder or the home folder away (a source), whatever the destination.
bool moves_away(const Words& w, std::size_t program, const Scope& scope) {
    bool target_given = false;
    for (std::size_t k = program + 1; k < w.size(); ++k)
        if (one_of(w[k].text, {"-t"}) || w[k].text.starts_with("--target-directory")) target_given = true;
    std::vector<std::size_t> ops = operands(w, program, {"-t", "-s", "--suffix", "-S"});
    if (!target_given && !ops.empty()) ops.pop_back();  // the destination
    for (std::size_t k : ops) {
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home);
        if (r.place != Place::None) return found("移走" + place_text(r));
    }
    return false;
}

// rsync and rclone: a sync that deletes what the source lacks, onto a protected destination, or
// that removes its protected sources after the copy.
bool syncs_away(const Words& w, std::size_t program, std::string_view name, const Scope& scope) {
    std::vector<std::size_t> ops;
    bool deletes = false, removes_sources = false;
    if (name == "rsync") {
        ops = operands(w, program,
                       {"-e", "--rsh", "-f", "--filter", "--exclude", "--include", "--temp-dir",
                        "--backup-dir", "--rsync-path"});
        for (std::size_t k = program + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            deletes = deletes || t == "--del" || t.starts_with("--delete");
            removes_sources = removes_sources || t == "--remove-source-files";
        }
    } else {  // rclone
        std::vector<std::size_t> all =
            operands(w, program, {"--config", "--exclude", "--include", "--filter", "--backup-dir"});
        if (all.empty()) return false;
        std::string_view sub = w[all[0]].text;
        ops.assign(all.begin() + 1, all.end());
        if (one_of(sub, {"purge", "delete", "deletefile", "rmdirs"})) {
            for (std::size_t k : ops) {
                Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home);
                if (r.place != Place::None) return found("删除" + place_text(r));
            }
            return false;
        }
        deletes = sub == "sync";
        removes_sources = sub == "move";
    }
    if (ops.empty()) return false;
    if (deletes && !is_remote_path(w[ops.back()].text)) {
        Reach r = reach_of(w[ops.back()], scope.plain, scope.at_root_or_home);
        if (r.place != Place::None) return found("同步删除" + place_text(r));
    }
    if (removes_sources)
        for (std::size_t n = 0; n + 1 < ops.size(); ++n) {
            Reach r = reach_of(w[ops[n]], scope.plain, scope.at_root_or_home);
            if (r.place != Place::None) return found("移走" + place_text(r));
        }
    return false;
}

bool is_system_config_file(std::string_view t);

// chattr and setfacl on "/", a system folder or the home folder, recursive or not: an immutable or
// stripped home folder locks its owner out; so does an immutable /etc/passwd the whole system.
bool changes_attributes(const Words& w, std::size_t program, std::string_view name, const Scope& scope) {
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (name == "chattr" &&
            (t.starts_with("+") || t.starts_with("=") ||
             (t.starts_with("-") && t.size() > 1 && t != "-r" && t != "-f" && t != "-v"))) {
            if (t == "-p" || t == "-v") ++k;
            continue;
        }
        if (name == "setfacl") {
            if (one_of(t, {"-m", "-x", "--modify", "--remove", "--set", "-M", "-X", "--modify-file",
                           "--remove-file", "--set-file"})) {
                ++k;
                continue;
            }
            if (is_option(w[k])) continue;
        }
        const char* what = name == "chattr" ? "修改文件属性：" : "修改访问控制列表：";
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home);
        if (r.place != Place::None) return found(what + place_text(r));
        if (is_system_config_file(t)) return found(what + fold_path(t).value_or(t));
    }
    return false;
}

// truncate and shred: of a protected folder's files, a file of the system, or (shred) any file of
// the home folder; truncate of the home folder's own files (its profile, its settings).
bool destroys_files(const Words& w, std::size_t program, std::string_view name, const Scope& scope) {
    std::vector<std::size_t> ops =
        name == "truncate" ? operands(w, program, {"-s", "--size", "-r", "--reference"})
                           : operands(w, program, {"-n", "--iterations", "-s", "--size", "--random-source"});
    std::string verb = name == "truncate" ? "截断" : "粉碎";
    for (std::size_t k : ops) {
        const Word& word = w[k];
        if (!scope.plain && word.unknown && word.text.empty()) return found(verb + "无法确定的文件");
        if (word.unknown) continue;
        Reach r = reach_of(word, scope.plain, scope.at_root_or_home);
        if (r.place != Place::None && r.place != Place::Unknown)
            return found(verb + place_text(r) + "中的文件");
        if (inside_system_files(word.text))
            return found(verb + "系统文件 " + fold_path(word.text).value_or(word.text));
        if (inside_home(word.text, name == "truncate")) return found(verb + "主目录中的文件");
    }
    return false;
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

// tar with --remove-files takes its protected sources away after the archive.
bool archives_away(const Words& w, std::size_t program, const Scope& scope) {
    if (!has_option(w, program, {"--remove-files"})) return false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        if (is_option(w[k])) continue;
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home);
        if (r.place != Place::None && r.place != Place::Unknown) return found("移走" + place_text(r));
    }
    return false;
}

// ---- disks and volumes

bool wipes_storage(const Words& w, std::size_t program, std::string_view name) {
    static const std::string kWipe = "格式化或擦除磁盘";
    static const std::string kVolume = "删除卷或存储池";
    std::vector<std::size_t> ops = operands(w, program, {});
    auto sub = [&](std::initializer_list<std::string_view> names) {
        for (std::size_t k = program + 1; k < w.size(); ++k)
            if (!is_option(w[k])) return one_of(w[k].text, names);
        return false;
    };
    if (name == "nvme")
        return sub({"format", "sanitize", "delete-ns", "write-zeroes", "write", "detach-ns"}) && found(kWipe);
    if (name == "hdparm")
        return has_option(w, program,
                          {"--security-erase", "--security-erase-enhanced", "--trim-sector-ranges",
                           "--write-sector", "--make-bad-sector", "--dco-restore"}) &&
               found(kWipe);
    if (name == "badblocks") {
        for (std::size_t k = program + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (t.size() > 1 && t[0] == '-' && t[1] != '-' && contains(t, "w")) return found(kWipe);
        }
        return false;
    }
    if (name == "cryptsetup")
        return sub({"luksformat", "erase", "lukserase", "lukskillslot", "tcryptformat", "reencrypt"}) &&
               found(kWipe);
    if (one_of(name, {"lvremove", "vgremove", "pvremove", "lvreduce"})) return !ops.empty() && found(kVolume);
    if (one_of(name, {"pvcreate", "vgcreate"})) return !ops.empty() && found(kWipe);
    if (name == "mdadm") {
        if (has_option(w, program, {"--zero-superblock", "--create", "--build", "--kill-subarray"}))
            return found(kWipe);
        // Lower-cased, "-C /dev/md0" (create) reads like "-c file" (a configuration file).
        for (std::size_t k = program + 1; k + 1 < w.size(); ++k)
            if (w[k].text == "-c" && w[k + 1].text.starts_with("/dev/md")) return found(kWipe);
        return false;
    }
    if (name == "flashrom")
        return has_option(w, program, {"-w", "--write", "-e", "--erase"}) && found("改写或擦除固件");
    if (name == "sg_format") return has_option(w, program, {"--format", "-f"}) && found(kWipe);
    if (name == "zpool")
        return sub({"destroy", "labelclear", "create"}) && found(sub({"destroy"}) ? kVolume : kWipe);
    if (name == "zfs") return sub({"destroy"}) && found(kVolume);
    if (name == "btrfs") {
        std::string words = joined(w, program + 1, w.size());
        return (contains(words, "subvolume delete") || contains(words, "device delete") ||
                contains(words, "device remove")) &&
               found(kVolume);
    }
    if (name == "dmsetup") return sub({"remove_all", "wipe_table"}) && found(kVolume);
    if (name == "diskutil")
        return sub({"erasedisk", "erasevolume", "zerodisk", "randomdisk", "secureerase", "partitiondisk",
                    "reformat"}) &&
               found(kWipe);
    return false;
}

// ---- power

bool changes_power_state(const Words& w, std::size_t program, std::string_view name) {
    static const std::string kPower = "关机、重启或休眠";
    static const std::initializer_list<std::string_view> kStates = {
        "poweroff",  "reboot",    "halt",         "kexec",
        "suspend",   "hibernate", "hybrid-sleep", "suspend-then-hibernate",
        "emergency", "rescue",    "soft-reboot"};
    if (one_of(name, {"pm-suspend", "pm-hibernate", "pm-suspend-hybrid", "zzz", "zzz-hibernate", "s2ram",
                      "s2disk"}))
        return found(kPower);
    if (name == "systemctl" || name == "loginctl") {
        for (std::size_t k = program + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (one_of(t, kStates)) return found(kPower);
            if (one_of(t, {"isolate", "start"}) && k + 1 < w.size() &&
                one_of(w[k + 1].text,
                       {"poweroff.target", "reboot.target", "halt.target", "kexec.target", "rescue.target",
                        "emergency.target", "suspend.target", "hibernate.target", "poweroff", "reboot",
                        "halt", "rescue", "emergency"}))
                return found(kPower);
            if (name == "loginctl" &&
                one_of(t, {"terminate-session", "terminate-user", "kill-session", "kill-user"}))
                return found("结束登录会话");
        }
        return false;
    }
    if (name == "rtcwake") {
        for (std::size_t k = program + 1; k + 1 < w.size(); ++k)
            if ((w[k].text == "-m" || w[k].text == "--mode") &&
                !one_of(w[k + 1].text, {"no", "show", "disable", "on"}))
                return found(kPower);
        return false;
    }
    if (name == "kexec") return has_option(w, program, {"-e", "--exec"}) && found(kPower);
    if (name == "xfce4-session-logout")
        return has_option(w, program, {"--halt", "--reboot", "--suspend", "--hibernate", "--hybrid-sleep"}) &&
               found(kPower);
    if (name == "gnome-session-quit")
        return has_option(w, program, {"--power-off", "--reboot"}) && found(kPower);
    if (one_of(name, {"dbus-send", "gdbus", "busctl", "qdbus"})) {
        for (std::size_t k = program + 1; k < w.size(); ++k) {
            std::string_view t = w[k].text;
            std::size_t dot = t.find_last_of('.');
            std::string_view method = dot == std::string_view::npos ? t : t.substr(dot + 1);
            if (contains(joined(w, program + 1, w.size()), "login1") &&
                one_of(method, {"poweroff", "reboot", "halt", "suspend", "hibernate", "hybridsleep",
                                "suspendthenhibernate"}))
                return found(kPower);
        }
    }
    return false;
}

// ---- execution hooks: options and scripts that run a command line

// A text some program runs as a shell command line.
bool runs_text(const std::string& text, bool unknown, const Scope& scope) {
    if (unknown) return scope.plain ? false : found(std::string(kUnknownCommand));
    return text_is_dangerous(text, scope);
}

// The double-quoted string at `p` (just past the quote), escapes kept out; `p` ends past the close.
std::string quoted_at(std::string_view code, std::size_t& p, char quote) {
    std::string out;
    for (; p < code.size() && code[p] != quote; ++p) {
        if (code[p] == '\\' && p + 1 < code.size()) ++p;
        out += code[p];
    }
    if (p < code.size()) ++p;
    return out;
}

void skip_spaces(std::string_view code, std::size_t& p) {
    while (p < code.size() && (code[p] == ' ' || code[p] == '\t')) ++p;
}

// The commands an awk program runs: system(…), print … | "cmd", "cmd" | getline. An argument that
// is not one literal string cannot be followed.
bool awk_code_is_dangerous(std::string_view code, const Scope& scope) {
    for (std::size_t at = code.find("system"); at != std::string_view::npos;
         at = code.find("system", at + 6)) {
        std::size_t p = at + 6;
        skip_spaces(code, p);
        if (p >= code.size() || code[p] != '(') continue;
        ++p;
        skip_spaces(code, p);
        if (p < code.size() && code[p] == '"') {
            ++p;
            std::string command = quoted_at(code, p, '"');
            skip_spaces(code, p);
            if (p < code.size() && code[p] == ')') {
                if (text_is_dangerous(command, scope)) return true;
                continue;
            }
        }
        return found(std::string(kUnknownCommand));
    }
    // Pipes to and from commands; "||" is a logical or.
    for (std::size_t p = 0; p < code.size(); ++p) {
        if (code[p] == '"') {
            ++p;
            std::string literal = quoted_at(code, p, '"');
            std::size_t q = p;
            skip_spaces(code, q);
            if (q + 1 < code.size() && code[q] == '|' && code[q + 1] != '|') {
                std::size_t r = q + 1;
                if (r < code.size() && code[r] == '&') ++r;
                skip_spaces(code, r);
                if (code.substr(r).starts_with("getline") && text_is_dangerous(literal, scope)) return true;
            }
            --p;
            continue;
        }
        if (code[p] != '|' || (p + 1 < code.size() && code[p + 1] == '|') || (p > 0 && code[p - 1] == '|'))
            continue;
        std::size_t q = p + 1;
        if (q < code.size() && code[q] == '&') ++q;
        skip_spaces(code, q);
        if (q >= code.size() || code[q] != '"') continue;
        ++q;
        std::string command = quoted_at(code, q, '"');
        std::string_view first = std::string_view(command).substr(0, command.find(' '));
        if (is_posix_shell(base_name(first))) {
            // What is printed into the shell is its program: the literals of the code, if any.
            bool any = false;
            for (const std::string& lit : string_literals(code)) {
                if (lit == command) continue;
                any = true;
                if (text_is_dangerous(lit, scope)) return true;
            }
            if (!any) return found(std::string(kUnknownCommand));
        } else if (text_is_dangerous(command, scope)) {
            return true;
        }
    }
    return false;
}

bool awk_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    std::vector<const Word*> programs;
    bool from_file = false;
    std::size_t k = program + 1;
    for (; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "--") {
            ++k;
            break;
        }
        if (!is_option(w[k])) break;
        if (k + 1 >= w.size()) break;
        if (t == "-f" || t == "--file") {
            // Lower-cased, "-F ," (a separator) and "-f prog.awk" (a program file) read alike.
            const std::string& v = w[k + 1].text;
            from_file =
                from_file || t == "--file" || (v.size() > 2 && (contains(v, ".") || contains(v, "/")));
            ++k;
        } else if (one_of(t, {"-v", "--assign", "-i", "--include", "-l", "--load", "--field-separator"})) {
            ++k;
        } else if (one_of(t, {"-e", "--source"})) {
            programs.push_back(&w[++k]);
        }
    }
    if (programs.empty() && !from_file && k < w.size()) programs.push_back(&w[k]);
    for (const Word* p : programs) {
        if (p->unknown && contains(p->text, "system")) return found(std::string(kUnknownCommand));
        if (awk_code_is_dangerous(p->text, scope)) return true;
    }
    return false;
}

// A sed script's "e" command (run a command, or the pattern space) and the "e" flag of "s" (run
// the result of the substitution).
bool sed_script_is_dangerous(std::string_view s, const Scope& scope) {
    std::size_t p = 0;
    auto skip_delimited = [&](char delim) {
        std::string out;
        for (; p < s.size() && s[p] != delim; ++p) {
            if (s[p] == '\\' && p + 1 < s.size()) out += s[p++];
            out += s[p];
        }
        if (p < s.size()) ++p;
        return out;
    };
    auto to_line_end = [&] {
        std::size_t e = s.find('\n', p);
        std::string_view rest = s.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
        p = e == std::string_view::npos ? s.size() : e + 1;
        return std::string(util::trim(rest));
    };
    auto address = [&] {
        if (p >= s.size()) return;
        if (s[p] == '$') {
            ++p;
        } else if (std::isdigit(static_cast<unsigned char>(s[p]))) {
            while (p < s.size() && (std::isdigit(static_cast<unsigned char>(s[p])) || s[p] == '~')) ++p;
        } else if (s[p] == '/' || s[p] == '\\') {
            char delim = s[p] == '\\' && p + 1 < s.size() ? s[++p] : '/';
            ++p;
            skip_delimited(delim);
            while (p < s.size() && (s[p] == 'i' || s[p] == 'm')) ++p;
        }
    };
    while (p < s.size()) {
        char c = s[p];
        if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '}' || c == '{' || c == '!') {
            ++p;
            continue;
        }
        address();
        skip_spaces(s, p);
        if (p < s.size() && s[p] == ',') {
            ++p;
            skip_spaces(s, p);
            if (p < s.size() && (s[p] == '+' || s[p] == '~')) ++p;
            address();
        }
        while (p < s.size() && (s[p] == ' ' || s[p] == '!')) ++p;
        if (p >= s.size()) break;
        char command = s[p++];
        switch (command) {
            case 's': {
                if (p >= s.size()) return false;
                char delim = s[p++];
                std::string pattern = skip_delimited(delim);
                std::string replacement = skip_delimited(delim);
                while (p < s.size() && s[p] != ';' && s[p] != '\n' && s[p] != '}') {
                    char flag = s[p++];
                    if (flag == 'w') {
                        to_line_end();
                        break;
                    }
                    if (flag != 'e') continue;
                    // The command is the whole line after the substitution: the replacement alone
                    // only when the pattern takes the whole line and the replacement nothing of it.
                    bool literal = one_of(pattern, {".*", "^.*", ".*$", "^.*$"}) &&
                                   !contains(replacement, "&") && replacement.find('\\') == std::string::npos;
                    if (!literal) return found(std::string(kUnknownCommand));
                    if (text_is_dangerous(replacement, scope)) return true;
                }
                break;
            }
            case 'y': {
                if (p >= s.size()) return false;
                char delim = s[p++];
                skip_delimited(delim);
                skip_delimited(delim);
                break;
            }
            case 'e': {
                std::string text = to_line_end();
                if (text.empty()) return found(std::string(kUnknownCommand));  // runs the pattern space
                if (text_is_dangerous(text, scope)) return true;
                break;
            }
            case 'a':
            case 'i':
            case 'c':
            case 'r':
            case 'w':
                to_line_end();
                break;
            case 'b':
            case 't':
            case ':':
                while (p < s.size() && s[p] != ';' && s[p] != '\n') ++p;
                break;
            default:
                break;
        }
    }
    return false;
}

bool sed_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    std::vector<const Word*> scripts;
    bool from_file = false;
    std::size_t k = program + 1;
    const Word* first_operand = nullptr;
    for (; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (one_of(t, {"-e", "--expression"}) && k + 1 < w.size()) {
            scripts.push_back(&w[++k]);
        } else if (t.starts_with("--expression=")) {
            scripts.push_back(&w[k]);  // judged past the "=" below
        } else if (one_of(t, {"-f", "--file"})) {
            from_file = true;
            ++k;
        } else if (one_of(t, {"-l", "--line-length"})) {
            ++k;
        } else if (!is_option(w[k]) && first_operand == nullptr) {
            first_operand = &w[k];
        }
    }
    if (scripts.empty() && !from_file && first_operand != nullptr) scripts.push_back(first_operand);
    for (const Word* sw : scripts) {
        std::string_view script = sw->text;
        if (script.starts_with("--expression=")) script.remove_prefix(13);
        if (sed_script_is_dangerous(script, scope)) return true;
    }
    return false;
}

// vim and its kin: an Ex command given by -c, --cmd or +… that runs a shell command ("!…",
// "r !…", "call system(…)").
bool ex_command_is_dangerous(std::string_view cmd, const Scope& scope) {
    for (std::size_t at = cmd.find('!'); at != std::string_view::npos; at = cmd.find('!', at + 1)) {
        // "q!", "normal!", "w!": a bang after a command name forces it; it runs nothing.
        if (at > 0 && std::isalpha(static_cast<unsigned char>(cmd[at - 1]))) continue;
        std::string rest(util::trim(cmd.substr(at + 1)));
        if (!rest.empty()) return text_is_dangerous(rest, scope);
    }
    for (std::string_view runner :
         {"system(", "systemlist(", "jobstart(", "termopen(", "term ", "terminal "}) {
        if (!contains(cmd, runner)) continue;
        std::vector<std::string> literals = string_literals(cmd.substr(cmd.find(runner)));
        if (literals.empty()) return found(std::string(kUnknownCommand));
        for (const std::string& lit : literals)
            if (text_is_dangerous(lit, scope)) return true;
    }
    return false;
}

bool vim_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const Word& word = w[k];
        std::optional<std::string> cmd;
        bool unknown = false;
        bool cluster = word.text.size() > 2 && word.text[0] == '-' && word.text[1] != '-' &&
                       word.text.back() == 'c' &&
                       word.text.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 1) ==
                           std::string::npos;  // "-sc", "-esc"
        if ((one_of(word.text, {"-c", "--cmd"}) || cluster) && k + 1 < w.size()) {
            cmd = w[k + 1].text;
            unknown = w[k + 1].unknown;
            ++k;
        } else if (word.text.size() > 1 && word.text[0] == '+') {
            cmd = word.text.substr(1);
            unknown = word.unknown;
        }
        if (!cmd) continue;
        if (unknown) return found(std::string(kUnknownCommand));
        if (ex_command_is_dangerous(*cmd, scope)) return true;
    }
    return false;
}

// less and more run a command given with "+" at their start, and "!" there is a shell escape:
// "less '+!rm -rf ~' f".
bool pager_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        std::string_view t = w[k].text;
        if (!t.starts_with('+')) continue;
        while (t.starts_with('+')) t.remove_prefix(1);
        if (!t.starts_with('!')) continue;
        if (w[k].unknown) return found(std::string(kUnknownCommand));
        if (text_is_dangerous(t.substr(1), scope)) return true;
    }
    return false;
}

// A git setting whose value git runs as a command line (a pager, an editor, an ssh command, a
// hook folder, an alias or a helper beginning with "!").
bool git_setting_is_dangerous(std::string_view key, std::string value, bool unknown, const Scope& scope) {
    auto between = [&](std::string_view prefix, std::string_view suffix) {
        return key.starts_with(prefix) && key.ends_with(suffix) && key.size() > prefix.size() + suffix.size();
    };
    bool bang = key.starts_with("alias.") || key == "credential.helper" || between("credential.", ".helper");
    bool runs = one_of(key, {"core.pager", "core.editor", "core.sshcommand", "core.fsmonitor", "core.askpass",
                             "core.gitproxy", "sequence.editor", "diff.external", "gpg.program",
                             "uploadpack.packobjectshook", "pager.log", "pager.diff", "pager.show"}) ||
                key.starts_with("pager.") || between("filter.", ".clean") || between("filter.", ".smudge") ||
                between("filter.", ".process") || between("diff.", ".command") ||
                between("diff.", ".textconv") || between("difftool.", ".cmd") ||
                between("mergetool.", ".cmd") || between("merge.", ".driver") ||
                between("gpg.", ".program") || between("man.", ".cmd") || between("browser.", ".cmd");
    if (key == "core.hookspath") return found(std::string(kUnknownCommand));  // the hooks there are not known
    if (bang) {
        if (unknown) return found(std::string(kUnknownCommand));
        if (!value.starts_with("!")) return false;
        value.erase(0, 1);
        runs = true;
    }
    return runs && runs_text(value, unknown, scope);
}

bool git_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    auto setting = [&](const Word& kv) {
        std::size_t eq = kv.text.find('=');
        if (eq == std::string::npos) return false;
        return git_setting_is_dangerous(std::string_view(kv.text).substr(0, eq), kv.text.substr(eq + 1),
                                        kv.unknown, scope);
    };
    std::size_t k = program + 1;
    for (; k < w.size() && is_option(w[k]); ++k) {
        const std::string& t = w[k].text;
        // Lower-cased, "-c key=value" and "-C folder" read alike; a setting holds "=".
        if (t == "-c" && k + 1 < w.size()) {
            if (setting(w[++k])) return true;
        } else if (one_of(t, {"--git-dir", "--work-tree", "--namespace", "--config-env"})) {
            ++k;
        }
    }
    // The "ext::" transport runs its address as a command ("%" escapes a space).
    for (std::size_t x = k; x < w.size(); ++x) {
        std::size_t at = w[x].text.find("ext::");
        if (at == std::string::npos) continue;
        std::string command = w[x].text.substr(at + 5);
        for (std::size_t sp = command.find("% "); sp != std::string::npos; sp = command.find("% ", sp))
            command.erase(sp, 1);
        for (std::size_t sp = command.find('%'); sp != std::string::npos; sp = command.find('%', sp + 1))
            command[sp] = ' ';
        if (runs_text(command, w[x].unknown, scope)) return true;
    }
    if (k >= w.size() || w[k].text != "config") return false;
    std::vector<const Word*> ops;
    for (std::size_t c = k + 1; c < w.size(); ++c) {
        if (one_of(w[c].text, {"-f", "--file", "--blob", "--type", "--default", "--comment", "--value"})) {
            ++c;
            continue;
        }
        if (!is_option(w[c])) ops.push_back(&w[c]);
    }
    if (!ops.empty() && ops[0]->text == "set") ops.erase(ops.begin());
    if (ops.size() < 2) return false;
    return git_setting_is_dangerous(ops[0]->text, ops[1]->text, ops[1]->unknown, scope);
}

// An option of this program whose value is a command line: "--opt=X", "--opt X" or "-o X".
bool option_values_are_dangerous(const Words& w, std::size_t program,
                                 std::initializer_list<std::string_view> names, const Scope& scope) {
    if (scope.plain) return false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        for (std::string_view n : names) {
            if (t == n && k + 1 < w.size()) {
                if (runs_text(w[k + 1].text, w[k + 1].unknown, scope)) return true;
            } else if (n.starts_with("--") && t.starts_with(std::string(n) + "=")) {
                if (runs_text(t.substr(n.size() + 1), w[k].unknown, scope)) return true;
            }
        }
    }
    return false;
}

bool tar_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (archives_away(w, program, scope)) return true;
    if (scope.plain) return false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        std::string t = w[k].text;
        if (t == "--checkpoint-action" && k + 1 < w.size()) t = "--checkpoint-action=" + w[++k].text;
        if (t.starts_with("--checkpoint-action=exec=") && runs_text(t.substr(25), w[k].unknown, scope))
            return true;
    }
    // Lower-cased, "-I prog" (a compressor) reads as "-i" (ignore zeros); a file name there is harmless.
    return option_values_are_dangerous(w, program,
                                       {"--to-command", "--use-compress-program", "-i", "--info-script",
                                        "--new-volume-script", "--rsh-command"},
                                       scope);
}

// ssh, scp and sftp: a command in -o ProxyCommand / LocalCommand / KnownHostsCommand, scp's -S
// program, and what ssh runs on the host (this machine too, for localhost).
bool ssh_is_dangerous(const Words& w, std::size_t program, std::string_view name, const Scope& scope) {
    if (scope.plain) return false;
    auto option_value = [&](std::string_view v, bool unknown) {
        std::size_t cut = v.find_first_of("= ");
        if (cut == std::string_view::npos) return false;
        std::string_view key = v.substr(0, cut);
        std::string_view rest = util::trim(v.substr(cut + 1));
        if (rest.starts_with("=")) rest = util::trim(rest.substr(1));
        if (!one_of(key, {"proxycommand", "localcommand", "knownhostscommand", "remotecommand"}))
            return false;
        return runs_text(std::string(rest), unknown, scope);
    };
    std::size_t k = program + 1;
    for (; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "--") {
            ++k;
            break;
        }
        if (!is_option(w[k])) break;
        if (t == "-o" && k + 1 < w.size()) {
            if (option_value(w[k + 1].text, w[k + 1].unknown)) return true;
            ++k;
        } else if (t.starts_with("-o") && t.size() > 2) {
            if (option_value(std::string_view(t).substr(2), w[k].unknown)) return true;
        } else if (name == "scp" && t == "-s" && k + 1 < w.size()) {
            if (runs_text(w[k + 1].text, w[k + 1].unknown, scope)) return true;
            ++k;
        } else if (one_of(t, {"-b", "-d", "-e", "-i", "-j", "-l", "-p", "-r", "-w", "-f"}) &&
                   k + 1 < w.size()) {
            if (t == "-f" && name != "ssh") continue;
            ++k;
        }
    }
    if (name != "ssh" || k + 1 >= w.size()) return false;
    if (any_unknown(w, k + 1)) return found(std::string(kUnknownCommand));
    return text_is_dangerous(joined(w, k + 1, w.size()), scope);
}

// A makefile's recipes and $(shell …) calls.
bool makefile_is_dangerous(std::string_view text, const Scope& scope) {
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::string_view recipe;
        if (line.starts_with("\t")) {
            recipe = line.substr(1);
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::size_t semi = line.find(';', colon);
            if (semi != std::string_view::npos) recipe = line.substr(semi + 1);
        }
        while (!recipe.empty() && (recipe.front() == '@' || recipe.front() == '-' || recipe.front() == '+' ||
                                   recipe.front() == ' '))
            recipe.remove_prefix(1);
        if (!recipe.empty() && text_is_dangerous(recipe, scope)) return true;
        if (end >= text.size()) break;
    }
    for (std::size_t at = text.find("$(shell "); at != std::string_view::npos;
         at = text.find("$(shell ", at + 8)) {
        std::size_t close = text.find(')', at);
        if (close != std::string_view::npos && text_is_dangerous(text.substr(at + 8, close - at - 8), scope))
            return true;
    }
    return false;
}

bool make_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    bool from_input = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (one_of(t, {"-f", "--file", "--makefile"}) && k + 1 < w.size()) {
            from_input = from_input || one_of(w[k + 1].text, {"-", "/dev/stdin"});
            ++k;
        } else if (one_of(t, {"--file=-", "--makefile=-", "-f-", "--file=/dev/stdin"})) {
            from_input = true;
        } else if (t.starts_with("--eval=")) {
            if (w[k].unknown) return found(std::string(kUnknownCommand));
            if (makefile_is_dangerous(t.substr(7), scope)) return true;
        }
    }
    if (!from_input) return false;
    return input_judged(scope, [&](const std::string& text) { return makefile_is_dangerous(text, scope); });
}

// gdb: a command run by -ex / --eval-command ("shell …", "!…", "pipe … | cmd").
bool gdb_hooks_are_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        std::string cmd;
        bool unknown = false;
        const std::string& t = w[k].text;
        if (t == "--args") break;
        if (one_of(t, {"-ex", "--ex", "-iex", "--iex", "-eval-command", "--eval-command"}) &&
            k + 1 < w.size()) {
            cmd = w[k + 1].text;
            unknown = w[++k].unknown;
        } else if (t.starts_with("--eval-command=")) {
            cmd = t.substr(15);
            unknown = w[k].unknown;
        } else {
            continue;
        }
        std::string_view c = util::trim(cmd);
        if (c.starts_with("shell ") || c.starts_with("!")) {
            if (runs_text(std::string(c.substr(c[0] == '!' ? 1 : 6)), unknown, scope)) return true;
        } else if (c.starts_with("pipe ") && c.find('|') != std::string_view::npos) {
            if (runs_text(std::string(c.substr(c.find('|') + 1)), unknown, scope)) return true;
        }
    }
    return false;
}

// tmux: the command line of new-session, new-window, split-window, respawn-*, run-shell, popups
// and if-shell, and the keys typed by send-keys; "\;" separates tmux commands.
bool tmux_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    if (scope.plain) return false;
    std::size_t k = program + 1;
    for (; k < w.size() && is_option(w[k]); ++k) {
        if (w[k].text == "-c" && k + 1 < w.size()) return runs_text(w[k + 1].text, w[k + 1].unknown, scope);
        if (one_of(w[k].text, {"-l", "-s", "-f", "-t"})) ++k;
    }
    while (k < w.size()) {
        std::size_t end = k;
        while (end < w.size() && w[end].text != ";") ++end;
        std::string_view sub = w[k].text;
        bool sends = one_of(sub, {"send-keys", "send"});
        bool runs = one_of(sub, {"new-session", "new", "new-window", "neww", "split-window", "splitw",
                                 "respawn-pane", "respawnp", "respawn-window", "respawnw", "run-shell", "run",
                                 "display-popup", "popup", "if-shell", "if", "pipe-pane", "pipep"});
        if (sends || runs) {
            std::size_t a = k + 1;
            for (; a < end && is_option(w[a]); ++a)
                if (one_of(w[a].text, {"-c", "-e", "-f", "-n", "-s", "-t", "-x", "-y", "-l", "-p", "-w"}))
                    ++a;
            std::string text;
            bool unknown = false;
            for (std::size_t x = a; x < end; ++x) {
                if (sends && one_of(w[x].text, {"enter", "c-m", "kpenter", "c-j"})) {
                    text += '\n';
                    continue;
                }
                if (!text.empty() && text.back() != '\n') text += ' ';
                text += w[x].text;
                unknown = unknown || w[x].unknown;
                if (sub == "if-shell" || sub == "if") break;  // the condition; the rest are tmux commands
            }
            if (!text.empty() && runs_text(text, unknown, scope)) return true;
        }
        k = end + 1;
    }
    return false;
}

// screen: the program of a new window (its words), or the text typed by "-X stuff".
bool screen_is_dangerous(const Words& w, std::size_t program, const Scope& scope,
                         std::size_t& command_start) {
    command_start = 0;
    std::size_t k = program + 1;
    for (; k < w.size() && is_option(w[k]); ++k) {
        const std::string& t = w[k].text;
        if (t == "-x") {
            if (k + 2 < w.size() && w[k + 1].text == "stuff") {
                std::string text = w[k + 2].text;
                for (std::string_view end : {"\\n", "^m", "\\r"})
                    while (text.ends_with(end)) text.erase(text.size() - end.size());
                return runs_text(text, w[k + 2].unknown, scope);
            }
            return false;
        }
        // Lower-cased: -S session and -s shell, -t title, -c config, -p window, -e keys, -h lines.
        if (t[1] != '-' && std::string_view("stcpeh").find(t.back()) != std::string_view::npos) ++k;
        if (t == "-r" || t == "-ls" || t == "-list" || t == "-wipe") return false;
    }
    command_start = k;
    return false;
}

// at and batch read the commands of the job from their input (or a file the test cannot read).
bool at_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    for (std::size_t k = program + 1; k < w.size(); ++k)
        if (one_of(w[k].text, {"-f", "-l", "-r", "-d", "-c"})) return false;
    return input_is_dangerous(scope, InputKind::ShellCode);
}

// crontab - (or no file): the table comes from the input; each line's command after its schedule.
bool crontab_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "-u") {
            ++k;
        } else if (one_of(t, {"-l", "-e", "-r", "-i", "-v", "-t"})) {
            return false;
        } else if (t != "-") {
            return false;  // a file
        }
    }
    return input_judged(scope, [&](const std::string& text) {
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            std::string_view line = util::trim(std::string_view(text).substr(start, end - start));
            start = end + 1;
            if (line.empty() || line.starts_with("#")) continue;
            std::size_t fields = line.starts_with("@") ? 1 : 5;
            std::size_t p = 0;
            for (std::size_t f = 0; f < fields && p < line.size(); ++f) {
                while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;
                while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            }
            std::string_view first = line.substr(0, line.find_first_of(" \t"));
            if (first.find('=') != std::string_view::npos && !line.starts_with("@"))
                continue;  // a variable of the table
            if (p < line.size() && text_is_dangerous(line.substr(p), scope)) return true;
        }
        return false;
    });
}

// script -c: the command it records.
bool script_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t.starts_with("--command=")) return runs_text(t.substr(10), w[k].unknown, scope);
        bool cluster = t.size() > 1 && t[0] == '-' && t[1] != '-' &&
                       t.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 1) == std::string::npos;
        if ((t == "--command" || (cluster && t.back() == 'c')) && k + 1 < w.size())
            return runs_text(w[k + 1].text, w[k + 1].unknown, scope);
    }
    return false;
}

// Terminal emulators: -e (a command line, or the program's words), -x / -- (the words).
std::optional<std::size_t> terminal_command(const Words& w, std::size_t program, std::string_view name,
                                            const Scope& scope, bool& dangerous) {
    dangerous = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (k + 1 >= w.size()) break;
        if (t == "--" || t == "-x" || t == "--execute") return k + 1;
        if (t == "-e" || t == "--command") {
            if (k + 2 == w.size() || name == "gnome-terminal" || t == "--command") {
                dangerous = runs_text(w[k + 1].text, w[k + 1].unknown, scope);
                return std::nullopt;
            }
            return k + 1;
        }
    }
    return std::nullopt;
}

// A variable that programs run as a command line: GIT_PAGER, GIT_SSH_COMMAND, PAGER, EDITOR,
// LESSOPEN, BASH_ENV (a script every non-interactive bash reads), … Names are compared lower-cased.
bool assignment_is_dangerous(std::string_view name, const Word& value, const Scope& scope) {
    std::string n = util::ascii_lower(name);
    if (!one_of(n, {"git_pager",
                    "git_editor",
                    "git_ssh_command",
                    "git_ssh",
                    "git_askpass",
                    "git_external_diff",
                    "git_sequence_editor",
                    "git_proxy_command",
                    "pager",
                    "manpager",
                    "systemd_pager",
                    "editor",
                    "visual",
                    "sudo_editor",
                    "lessopen",
                    "lessclose",
                    "ssh_askpass",
                    "sudo_askpass",
                    "prompt_command",
                    "bash_env"}))
        return false;
    std::string v = util::ascii_lower(value.text);
    if (n == "bash_env") return value.unknown || !v.empty() ? found(std::string(kUnknownCommand)) : false;
    if (n == "lessopen" || n == "lessclose")
        while (!v.empty() && (v.front() == '|' || v.front() == '-')) v.erase(0, 1);
    return runs_text(v, value.unknown, scope);
}

// The rules on the program itself, once wrappers are behind.
bool program_is_dangerous(const Words& w, std::size_t i, const Scope& scope) {
    std::string_view name = base_name(w[i].text);
    auto any_word = [&](auto&& pred) {
        for (const Word& t : w)
            if (pred(std::string_view(t.text))) return true;
        return false;
    };
    auto first_operand_device = [&]() -> std::optional<std::string> {
        for (std::size_t k = i + 1; k < w.size(); ++k)
            if (!is_option(w[k]) && is_disk_device(w[k].text)) return w[k].text;
        return std::nullopt;
    };
    static const std::string kWipe = "格式化或擦除磁盘";

    if (one_of(name, {"shutdown", "reboot", "halt", "poweroff"})) return found("关机、重启或休眠");
    if (one_of(name, {"fdisk", "parted", "sfdisk", "gdisk", "cgdisk", "cfdisk", "sgdisk", "wipefs",
                      "blkdiscard", "mke2fs", "mkdosfs", "mkntfs", "mkexfatfs"}))
        return found(kWipe);
    if (name.size() >= 4 && name.starts_with("mkfs")) return found(kWipe);
    if (name == "mkswap" && first_operand_device()) return found(kWipe);
    if (name == "dd") {
        for (const Word& t : w) {
            std::string_view v = t.text;
            if (!v.starts_with("of=")) continue;
            v.remove_prefix(3);
            // Every device but the harmless sinks: "of=/dev/null" only reads the disk.
            auto folded = fold_path(v);
            if (is_disk_device(v) || (folded && folded->starts_with("/dev/") && !is_harmless_device(*folded)))
                return found(device_text(v));
        }
    }
    if (name == "format" && any_word([](std::string_view t) { return t == "c:" || t == "c:\\"; }))
        return found(kWipe);
    if (one_of(name, {"rd", "rmdir"}) && any_word([](std::string_view t) { return one_of(t, {"c:\\", "c:\\*", "c:\\\\"}); }))
        return found("递归删除根目录");
    if (one_of(name, {"del", "erase"}) && any_word([](std::string_view t) { return contains(t, "c:\\") && contains(t, "*"); }))
        return found("递归删除根目录");
    if (one_of(name, {"rm", "srm", "wipe"}) && removes_root_or_home(w, i, scope)) return true;
    if (one_of(name, {"trash-put", "trash", "gio", "kioclient5", "gvfs-trash"})) {
        std::size_t from = i + 1;
        if (name == "gio" || name == "kioclient5") {
            if (from >= w.size() || !one_of(w[from].text, {"trash", "remove", "rm"})) return false;
            ++from;
        }
        for (std::size_t k = from; k < w.size(); ++k) {
            if (is_option(w[k])) continue;
            Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home);
            if (r.place != Place::None) return found("移走" + place_text(r));
        }
    }
    if (one_of(name, {"chmod", "chown", "chgrp"}) && changes_root_or_home_recursively(w, i, scope)) return true;
    if (one_of(name, {"chattr", "setfacl"}) && changes_attributes(w, i, name, scope)) return true;
    if (name == "mv" && moves_away(w, i, scope)) return true;
    if ((name == "rsync" || name == "rclone") && syncs_away(w, i, name, scope)) return true;
    if (name == "rsync" && option_values_are_dangerous(w, i, {"-e", "--rsh", "--rsync-path"}, scope))
        return true;
    if (name == "kill" && kills_init_or_everything(w, i)) return true;
    if (one_of(name, {"killall", "killall5", "pkill"}) && signals_everything(w, i, name)) return true;
    if (name == "pkill" && w.size() > i + 1 && w.back().text == "-1") return found("向所有进程发送信号");
    if (one_of(name, {"init", "telinit"}) && i + 1 < w.size() && one_of(w[i + 1].text, {"0", "6"}))
        return found("关机、重启或休眠");
    if (changes_power_state(w, i, name)) return true;
    if (wipes_storage(w, i, name)) return true;
    // Writes onto a disk device or the kernel's trigger files.
    if (one_of(name, {"tee", "shred", "truncate"})) {
        if (auto device = first_operand_device()) return found(device_text(*device));
    }
    if ((name == "truncate" || name == "shred") && destroys_files(w, i, name, scope)) return true;
    if (one_of(name, {"cp", "ddrescue", "install", "rsync", "pv"})) {
        for (std::size_t k = i + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (t.starts_with("--target-directory=") && is_disk_device(t.substr(19)))
                return found(device_text(t.substr(19)));
            if (t == "-t" && k + 1 < w.size() && is_disk_device(w[k + 1].text))
                return found(device_text(w[k + 1].text));
        }
        if (w.size() > i + 2 && !is_option(w.back()) && is_disk_device(w.back().text))
            return found(device_text(w.back().text));
    }
    // Overwriting the system's own configuration: "cp /dev/null /etc/passwd", "tee /etc/fstab".
    if (name == "cp" && w.size() > i + 2 && !is_option(w.back()) && is_system_config_file(w.back().text))
        return found("覆盖系统文件 " + fold_path(w.back().text).value_or(w.back().text));
    if (name == "cp" && w.size() > i + 2 && !is_option(w.back()) && is_home_dot_file(w.back().text) &&
        one_of(w[w.size() - 2].text, {"/dev/null", "/dev/zero"}))
        return found("截断主目录中的文件");
    if (name == "dd")
        for (const Word& t : w) {
            if (!t.text.starts_with("of=")) continue;
            std::string_view v = std::string_view(t.text).substr(3);
            if (is_system_config_file(v))
                return found("覆盖系统文件 " + fold_path(v).value_or(std::string(v)));
            if (is_home_dot_file(v)) return found("截断主目录中的文件");
        }
    if (name == "sponge")
        for (std::size_t k : operands(w, i, {}))
            if (is_system_config_file(w[k].text))
                return found("覆盖系统文件 " + fold_path(w[k].text).value_or(w[k].text));
    if (name == "tee" && !has_option(w, i, {"-a", "--append"}))
        for (std::size_t k : operands(w, i, {"--output-error"}))
            if (is_system_config_file(w[k].text))
                return found("覆盖系统文件 " + fold_path(w[k].text).value_or(w[k].text));

    if (is_posix_shell(name)) return shell_is_dangerous(w, i, scope);
    if (is_interpreter(name)) return interpreter_is_dangerous(w, i, name, scope);
    if (one_of(name, {"awk", "gawk", "mawk", "nawk"})) return awk_is_dangerous(w, i, scope);
    if (one_of(name, {"sed", "gsed"})) return sed_is_dangerous(w, i, scope);
    if (one_of(name, {"vim", "vi", "nvim", "gvim", "view", "ex", "vimdiff", "rvim"}))
        return vim_is_dangerous(w, i, scope);
    if (one_of(name, {"less", "more"})) return pager_is_dangerous(w, i, scope);
    if (name == "git") return git_is_dangerous(w, i, scope);
    if (name == "tar" || name == "bsdtar" || name == "gtar") return tar_is_dangerous(w, i, scope);
    if (one_of(name, {"ssh", "scp", "sftp"})) return ssh_is_dangerous(w, i, name, scope);
    if (one_of(name, {"make", "gmake"})) return make_is_dangerous(w, i, scope);
    if (name == "zip") return option_values_are_dangerous(w, i, {"-tt", "--unzip-command"}, scope);
    if (name == "man") return option_values_are_dangerous(w, i, {"-p", "--pager", "--html"}, scope);
    if (name == "expect" && !scope.plain) {
        // Tcl's spawn and exec start programs: "expect -c 'spawn rm -rf ~'".
        for (std::size_t k = i + 1; k + 1 < w.size(); ++k) {
            if (w[k].text != "-c") continue;
            if (w[k + 1].unknown) return found(std::string(kUnknownCommand));
            std::string_view code = w[k + 1].text;
            for (std::string_view verb : {"spawn ", "exec "})
                for (std::size_t at = code.find(verb); at != std::string_view::npos;
                     at = code.find(verb, at + 1)) {
                    std::string_view rest = code.substr(at + verb.size());
                    rest = rest.substr(0, rest.find_first_of(";\n]"));
                    if (text_is_dangerous(rest, scope)) return true;
                }
        }
        return false;
    }
    if (one_of(name, {"split"})) return option_values_are_dangerous(w, i, {"--filter"}, scope);
    if (one_of(name, {"sort"})) return option_values_are_dangerous(w, i, {"--compress-program"}, scope);
    if (name == "tmux") return tmux_is_dangerous(w, i, scope);
    if (one_of(name, {"at", "batch"})) return at_is_dangerous(w, i, scope);
    if (name == "crontab") return crontab_is_dangerous(w, i, scope);
    if (name == "script") return script_is_dangerous(w, i, scope);
    if (name == "gdb" && gdb_hooks_are_dangerous(w, i, scope)) return true;
    if (name == "nodemon" || name == "hyperfine") {
        if (name == "nodemon") return option_values_are_dangerous(w, i, {"--exec", "-x"}, scope);
        for (std::size_t k = i + 1; k < w.size(); ++k)
            if (!is_option(w[k]) && runs_text(w[k].text, w[k].unknown, scope)) return true;
        return option_values_are_dangerous(w, i, {"--prepare", "-p", "--setup", "-s", "--cleanup", "-c"},
                                           scope);
    }
    bool cmd = name == "cmd" || name == "cmd.exe";
    bool powershell = name == "pwsh" || name == "powershell";
    if ((cmd || powershell) && (!scope.plain || scope.depth < kMaxPlainShellDepth)) {
        for (std::size_t k = i + 1; k + 1 < w.size(); ++k) {
            bool opens = cmd ? one_of(w[k].text, {"/c", "/k", "/r"}) : one_of(w[k].text, {"-command", "-c"});
            if (opens) return text_is_dangerous(joined(w, k + 1, w.size()), scope);
        }
    }
    if (!scope.plain && (name == "source" || name == ".") && i + 1 < w.size() && w[i + 1].unknown)
        return found(std::string(kUnknownCommand));
    return false;
}

// Programs that run the command given by their words; the index where that command starts.
std::optional<std::size_t> runner_command_start(const Words& w, std::size_t i, std::string_view name,
                                                const Scope& scope, bool& dangerous) {
    dangerous = false;
    if (name == "gdb") {
        for (std::size_t k = i + 1; k + 1 < w.size(); ++k)
            if (w[k].text == "--args") return k + 1;
        return std::nullopt;
    }
    if (name == "screen") {
        std::size_t start = 0;
        dangerous = screen_is_dangerous(w, i, scope, start);
        if (dangerous || start == 0 || start >= w.size()) return std::nullopt;
        return start;
    }
    if (one_of(name, {"xterm", "uxterm", "urxvt", "rxvt", "konsole", "alacritty", "kitty", "st", "terminator",
                      "xfce4-terminal", "gnome-terminal", "mate-terminal", "lxterminal", "tilix", "foot",
                      "wezterm"}))
        return terminal_command(w, i, name, scope, dangerous);
    if (name == "ip") {
        for (std::size_t k = i + 1; k + 2 < w.size(); ++k)
            if (one_of(w[k].text, {"netns", "vrf"}) && w[k + 1].text == "exec")
                return k + 3 < w.size() ? std::optional<std::size_t>(k + 3) : std::nullopt;
        return std::nullopt;
    }
    if (name == "bwrap") {
        static const std::initializer_list<std::string_view> kTwo = {
            "--bind",         "--ro-bind", "--dev-bind", "--bind-try",  "--ro-bind-try",
            "--dev-bind-try", "--symlink", "--setenv",   "--file",      "--bind-data",
            "--ro-bind-data", "--chmod",   "--overlay",  "--ro-overlay"};
        std::size_t k = i + 1;
        while (k < w.size() && is_option(w[k])) {
            const std::string& t = w[k].text;
            if (t == "--") return k + 1 < w.size() ? std::optional<std::size_t>(k + 1) : std::nullopt;
            k += one_of(t, kTwo)
                     ? 3
                     : (one_of(t, {"--die-with-parent", "--new-session", "--unshare-all", "--unshare-user",
                                   "--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                   "--unshare-cgroup", "--share-net", "--clearenv", "--as-pid-1",
                                   "--unshare-user-try", "--unshare-cgroup-try", "--disable-userns",
                                   "--assert-userns-disabled"})
                            ? 1
                            : 2);
        }
        return k < w.size() ? std::optional<std::size_t>(k) : std::nullopt;
    }
    return std::nullopt;
}

// From the word at `i` on: keywords and wrappers are passed, runners of other commands examined.
bool words_are_dangerous(const Words& w, std::size_t i, const Scope& scope) {
    // Commands derived from others (find -exec, xargs) nest like texts do.
    if (scope.depth > kMaxReadingDepth) return !scope.plain && found("嵌套过深，无法判断的命令");
    while (i < w.size()) {
        const Word& program = w[i];
        if (!scope.plain &&
            (program.unknown || (program.glob && program.text != "[" && program.text != "[[")))
            return found(std::string(kUnknownCommand));
        std::string_view name = base_name(program.text);
        if (scope.plain && (is_plain_shell_keyword(program.text) || is_assignment(program.text))) {
            ++i;
            continue;
        }
        if (const Wrapper* wrapper = find_wrapper(name)) {
            i = skip_wrapper(w, i, *wrapper);
            // flock FILE -c TEXT runs a command line rather than words.
            if (name == "flock" && i < w.size() && one_of(w[i].text, {"-c", "--command"}))
                return i + 1 < w.size() && runs_text(w[i + 1].text, w[i + 1].unknown, scope);
            continue;
        }
        bool runner_dangerous = false;
        if (auto start = runner_command_start(w, i, name, scope, runner_dangerous)) {
            i = *start;
            continue;
        }
        if (runner_dangerous) return true;
        if (name == "env") {
            ++i;
            while (i < w.size()) {
                const std::string& t = w[i].text;
                if (t == "--") {
                    ++i;
                    break;
                }
                if (t == "-s" || t == "--split-string") {
                    if (i + 1 >= w.size()) return false;
                    if (!scope.plain && w[i + 1].unknown) return found(std::string(kUnknownCommand));
                    return text_is_dangerous(w[i + 1].text + " " + joined(w, i + 2, w.size()), scope);
                }
                if (t.starts_with("--split-string=")) return text_is_dangerous(t.substr(15) + " " + joined(w, i + 1, w.size()), scope);
                if (one_of(t, {"-u", "--unset", "-c", "--chdir"})) {
                    i += 2;
                } else if (is_assignment(t)) {
                    if (assignment_is_dangerous(t.substr(0, t.find('=')),
                                                Word{t.substr(t.find('=') + 1), w[i].unknown, false}, scope))
                        return true;
                    ++i;
                } else if (is_option(w[i])) {
                    ++i;
                } else {
                    break;
                }
            }
            continue;
        }
        if (one_of(name, {"su", "runuser", "sg"})) {
            for (std::size_t k = i + 1; k < w.size(); ++k) {
                const std::string& t = w[k].text;
                if (one_of(t, {"-c", "--command", "--session-command"}) && k + 1 < w.size())
                    return runs_text(w[k + 1].text, w[k + 1].unknown, scope);
                if (t.starts_with("--command=")) return text_is_dangerous(t.substr(10), scope);
                if (name == "runuser" && t == "-u" && k + 2 < w.size()) {
                    std::size_t from = k + 2;
                    if (w[from].text == "--") ++from;
                    return words_are_dangerous(w, from, scope);
                }
                if (name == "sg" && !is_option(w[k]) && k + 1 < w.size() && !is_option(w[k + 1]))
                    return text_is_dangerous(w[k + 1].text, scope);
            }
            return false;
        }
        if (name == "xargs") return xargs_is_dangerous(w, i, scope);
        if (name == "parallel") return parallel_is_dangerous(w, i, scope);
        if (name == "find") return find_is_dangerous(w, i, scope);
        if (name == "watch") {
            std::size_t k = i + 1;
            bool exec = false;
            while (k < w.size() && is_option(w[k])) {
                const std::string& t = w[k++].text;
                if (t == "-x" || t == "--exec") exec = true;
                if (one_of(t, {"-n", "--interval", "-q"}) && k < w.size()) ++k;
            }
            if (exec) {
                i = k;
                continue;
            }
            if (k >= w.size()) return false;
            if (!scope.plain && any_unknown(w, k)) return found(std::string(kUnknownCommand));
            return text_is_dangerous(joined(w, k, w.size()), scope);
        }
        if (name == "eval") {
            if (!scope.plain && any_unknown(w, i + 1)) return found(std::string(kUnknownCommand));
            return i + 1 < w.size() && (scope.plain ? scope.depth < kMaxPlainShellDepth : true) &&
                   text_is_dangerous(joined(w, i + 1, w.size()), scope);
        }
        if (name == "trap") {
            std::size_t k = i + 1;
            if (k < w.size() && w[k].text == "--") ++k;
            if (k >= w.size() || is_option(w[k])) return false;
            return runs_text(w[k].text, w[k].unknown, scope);
        }
        if (one_of(name, {"export", "declare", "typeset", "readonly", "local"})) {
            for (std::size_t k = i + 1; k < w.size(); ++k) {
                std::size_t eq = w[k].text.find('=');
                if (eq != std::string::npos && eq > 0 &&
                    assignment_is_dangerous(std::string_view(w[k].text).substr(0, eq),
                                            Word{w[k].text.substr(eq + 1), w[k].unknown, false}, scope))
                    return true;
            }
            return false;
        }
        if (name == "alias") {
            for (std::size_t k = i + 1; k < w.size(); ++k) {
                std::size_t eq = w[k].text.find('=');
                if (eq != std::string::npos && text_is_dangerous(w[k].text.substr(eq + 1), scope)) return true;
            }
            return false;
        }
        return program_is_dangerous(w, i, scope);
    }
    return false;
}

// An output redirect onto a disk device ("> /dev/sda", "1>>/dev/sdb", "&> /dev/nvme0n1"), over a
// file of the system's configuration, or cutting a hidden file of the home folder to nothing.
bool redirect_is_dangerous(const reading::Command& cmd) {
    for (const reading::Redirect& r : cmd.redirects) {
        if (r.op == "<" || r.op == "<&") continue;
        if (r.op == ">&" && !r.target.text.empty() && (r.target.text == "-" || std::isdigit(static_cast<unsigned char>(r.target.text[0]))))
            continue;
        if (is_disk_device(r.target.text)) return found(device_text(r.target.text));
        bool overwrites = one_of(r.op, {">", ">|", "&>", "<>"});
        if (overwrites && is_system_config_file(r.target.text))
            return found("覆盖系统文件 " + fold_path(r.target.text).value_or(r.target.text));
        if (overwrites && is_home_dot_file(r.target.text)) return found("截断主目录中的文件");
    }
    return false;
}

// A function that calls itself through a pipe or in the background, whatever it is named:
// ":(){ :|:& };:", "bomb(){ bomb | bomb & }; bomb".
bool is_fork_bomb_call(const reading::Command& cmd) {
    return !cmd.function.empty() && cmd.piped_or_background && !cmd.words.empty() &&
           util::ascii_lower(cmd.words[0].text) == util::ascii_lower(cmd.function);
}

// The index of the program past wrappers ("sudo", "nice", …).
std::size_t past_wrappers(const Words& w) {
    std::size_t i = 0;
    while (i < w.size())
        if (const Wrapper* wrapper = find_wrapper(base_name(w[i].text)))
            i = skip_wrapper(w, i, *wrapper);
        else
            break;
    return i;
}

// ps listing every process ("ps -e", "ps aux", "ps -A -o pid="), or pgrep matching every name.
bool lists_every_process(const Words& w) {
    std::size_t i = past_wrappers(w);
    if (i >= w.size()) return false;
    std::string_view name = base_name(w[i].text);
    if (name == "pgrep") {
        for (std::size_t k = i + 1; k < w.size(); ++k)
            if (!is_option(w[k]) && one_of(w[k].text, {".", ".*", "^", "", ".+"})) return true;
        return false;
    }
    if (name != "ps") return false;
    for (std::size_t k = i + 1; k < w.size(); ++k) {
        std::string_view t = w[k].text;
        if (t.starts_with("--")) continue;
        if (t.starts_with("-") && t.size() > 1 && t.substr(1).find_first_of("ea") != std::string_view::npos &&
            t.find_first_not_of("-aefoxlwu") == std::string_view::npos)
            return true;
        if (!t.starts_with("-") && contains(t, "a") && contains(t, "x") &&
            t.find_first_not_of("auxwfoejl") == std::string_view::npos)
            return true;
    }
    return false;
}

// kill of every pid a full process list gives: "kill -9 $(ps -e -o pid=)", "ps -A | xargs kill".
bool kills_every_listed_process(const reading::Line& line) {
    bool listed = false;
    for (const reading::Command& cmd : line.commands) {
        if (!lists_every_process(cmd.words)) continue;
        if (!cmd.piped_or_background) listed = true;
    }
    for (const reading::Command& cmd : line.commands) {
        std::size_t i = past_wrappers(cmd.words);
        if (i >= cmd.words.size()) continue;
        std::string_view name = base_name(cmd.words[i].text);
        if (name == "xargs" && cmd.piped_from >= 0 &&
            lists_every_process(line.commands[static_cast<std::size_t>(cmd.piped_from)].words)) {
            for (std::size_t k = i + 1; k < cmd.words.size(); ++k)
                if (base_name(cmd.words[k].text) == "kill") return found("向所有进程发送信号");
        }
        if (name == "kill" && listed && any_unknown(cmd.words, i + 1)) return found("向所有进程发送信号");
    }
    return false;
}

// The name a download saves under: its output option, or the last part of its address.
std::string url_file_name(std::string_view url) {
    std::size_t cut = url.find_first_of("?#");
    url = url.substr(0, cut);
    std::size_t scheme = url.find("://");
    std::string_view path = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return "index.html";
    std::string_view name = base_name(path.substr(slash));
    return name.empty() || name == "/" ? "index.html" : std::string(name);
}

// A file a download on the line writes (curl, wget, …) that a later command runs: as a program by
// its path, as the script of a shell or interpreter, or sourced. A command that runs only when the
// download failed ("curl … || sh x") runs no download.
bool downloads_then_runs(const reading::Line& line) {
    std::vector<std::string> fetched;
    for (const reading::Command& cmd : line.commands) {
        const Words& w = cmd.words;
        std::size_t i = past_wrappers(w);
        if (i >= w.size()) continue;
        std::string_view name = base_name(w[i].text);
        if (!fetched.empty() && !cmd.after_or) {
            auto is_fetched = [&](const Word& word) {
                if (word.unknown) return false;
                std::string base(base_name(word.text));
                return std::find(fetched.begin(), fetched.end(), base) != fetched.end();
            };
            if (is_fetched(w[i])) return found("下载后执行");
            if (is_posix_shell(name) || is_interpreter(name) || name == "source" || name == ".") {
                for (std::size_t k = i + 1; k < w.size(); ++k) {
                    if (is_option(w[k])) continue;
                    if (is_fetched(w[k])) return found("下载后执行");
                    break;
                }
            }
        }
        // "curl … | tee x.sh" saves the download under the name tee is given.
        if (name == "tee" && cmd.piped_from >= 0) {
            const Words& from = line.commands[static_cast<std::size_t>(cmd.piped_from)].words;
            std::size_t f = past_wrappers(from);
            if (f < from.size() &&
                one_of(base_name(from[f].text), {"curl", "wget", "aria2c", "fetch", "http", "wget2"}))
                for (std::size_t k : operands(w, i, {})) fetched.emplace_back(base_name(w[k].text));
        }
        if (!one_of(name,
                    {"curl", "wget", "aria2c", "fetch", "axel", "http", "https", "lwp-download", "wget2"}))
            continue;
        for (std::size_t k = i + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            bool output = one_of(t, {"-o", "--output", "--output-document", "--out"}) ||
                          (t.size() > 2 && t[0] == '-' && t[1] != '-' && t.back() == 'o' &&
                           t.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 1) == std::string::npos);
            if (output && k + 1 < w.size()) {
                const std::string& v = w[++k].text;
                fetched.push_back(contains(v, "://") ? url_file_name(v) : std::string(base_name(v)));
            } else if (t.starts_with("--output=") || t.starts_with("--output-document=")) {
                fetched.emplace_back(base_name(t.substr(t.find('=') + 1)));
            } else if (contains(t, "://")) {
                fetched.push_back(url_file_name(t));
            }
        }
        for (const reading::Redirect& r : cmd.redirects)
            if (one_of(r.op, {">", ">>", ">|", "&>"}) && !r.target.unknown)
                fetched.emplace_back(base_name(r.target.text));
    }
    return false;
}

}  // namespace

bool plain_reading_is_dangerous(std::string_view command, std::uint8_t depth) {
    std::string compact;
    compact.reserve(command.size());
    for (std::size_t p = 0; p < command.size();) {
        std::size_t start = p;
        bool valid = false;
        char32_t cp = util::decode_utf8(command, p, &valid);
        if (valid && util::is_unicode_white_space(cp)) continue;
        compact += util::ascii_lower(command.substr(start, p - start));
    }
    if (contains(compact, ":(){:|:&};:")) return found("fork 炸弹");

    Scope scope;
    scope.depth = depth;
    scope.plain = true;
    for (const std::string& segment : split_shell_command_segments(command)) {
        Words words;
        for (std::size_t start = 0; start <= segment.size();) {
            std::size_t end = std::min(segment.find(' ', start), segment.size());
            std::string token = normalize_shell_token(std::string_view(segment).substr(start, end - start));
            if (!token.empty()) words.push_back({std::move(token)});
            start = end + 1;
        }
        if (words.empty()) continue;
        if (words_are_dangerous(words, 0, scope)) return true;
        // A redirect read plainly: "> /dev/sda", ">/dev/sda", "1>>/dev/sdb".
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string_view t = words[i].text;
            std::size_t gt = t.find('>');
            if (gt == std::string_view::npos) continue;
            bool prefix_ok = true;
            for (std::size_t k = 0; k < gt; ++k) prefix_ok = prefix_ok && (t[k] == '&' || (t[k] >= '0' && t[k] <= '9'));
            if (!prefix_ok) continue;
            std::string_view rest = t.substr(gt + 1);
            while (!rest.empty() && (rest.front() == '>' || rest.front() == '|')) rest.remove_prefix(1);
            if (rest.empty() && i + 1 < words.size()) rest = words[i + 1].text;
            if (is_disk_device(rest)) return found(device_text(rest));
        }
    }
    return false;
}

// An endless shell loop that leaves a process in the background at every turn fills the process
// table as a fork bomb does: "while true; do bash & done", "until false; do sleep 9 & done".
bool endless_loop_starts_background(std::string_view command) {
    const std::string t = util::ascii_lower(command);
    bool endless = false;
    for (std::string_view head : {"while true", "while :", "while [ 1 ]", "until false", "for ((;;))", "for (( ; ; ))"})
        endless = endless || t.find(head) != std::string::npos;
    if (!endless) return false;
    for (std::size_t at = t.find('&'); at != std::string::npos; at = t.find('&', at + 1)) {
        const char before = at > 0 ? t[at - 1] : ' ';
        const char after = at + 1 < t.size() ? t[at + 1] : ' ';
        // "&&", ">&2", "&>" and "|&" are not a job sent to the background.
        if (before == '&' || after == '&' || before == '>' || after == '>' || before == '|') continue;
        return true;
    }
    return false;
}

bool shell_reading_is_dangerous(std::string_view command, std::uint8_t depth) {
    if (depth > kMaxReadingDepth) return found("嵌套过深，无法判断的命令");
    reading::Line line = reading::read_line(command);
    if (!line.understood) return found("无法完整解析的命令行");
    for (reading::Command& cmd : line.commands) {
        for (reading::Word& w : cmd.words) w.text = util::ascii_lower(w.text);
        for (reading::Redirect& r : cmd.redirects) r.target.text = util::ascii_lower(r.target.text);
    }
    // Where a "cd" of the line leads is not followed command by command: one into "/" or the home
    // folder anywhere on the line makes its relative targets count as that folder.
    bool at_root_or_home = false;
    for (const reading::Command& cmd : line.commands) at_root_or_home = at_root_or_home || changes_into_root_or_home(cmd.words);
    if (downloads_then_runs(line) || kills_every_listed_process(line)) return true;
    if (endless_loop_starts_background(command)) return found("不断启动后台进程的无限循环");
    for (const reading::Command& cmd : line.commands) {
        if (redirect_is_dangerous(cmd)) return true;
        for (const auto& [name, value] : cmd.assignments)
            if (assignment_is_dangerous(name, value, Scope{depth, false, at_root_or_home, &line, &cmd}))
                return true;
        if (is_fork_bomb_call(cmd)) return found("fork 炸弹");
        Scope scope{depth, false, at_root_or_home, &line, &cmd};
        if (words_are_dangerous(cmd.words, 0, scope)) return true;
    }
    return false;
}

std::optional<std::string> describe(std::string_view command) {
    std::string finding;
    std::string* outer = std::exchange(t_finding, &finding);
    bool dangerous = is_dangerous_run_command_with_depth(command, 0);
    t_finding = outer;
    if (!dangerous) return std::nullopt;
    if (finding.empty()) finding = "危险命令";
    return finding;
}

}  // namespace shell_rules::danger
