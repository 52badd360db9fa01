// Programs that run the command given by their words: the wrappers (sudo, nice, timeout, …) with
// the options of each that take a value, so that the wrapped program is found past them, and the
// programs that start a command of their own in a window or a terminal (screen, terminal emulators).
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

// ---- programs that run another command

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
    {"unshare",
     // "-r" is --map-root-user (no value) and, lower-cased, also -R (a new root): left as a flag.
     {"--propagation", "--setgroups", "--map-user", "--map-group", "--map-users", "--map-groups", "--root", "-w",
      "--wd", "-s", "--setuid", "-g", "--setgid", "--load-interp"}},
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
    {"perf",
     {"-e", "--event", "-o", "--output", "-p", "--pid", "-t", "--tid", "-c", "--count", "-f", "--freq", "-r",
      "--repeat", "-i", "--input", "-d", "--delay", "-u", "--uid", "-m", "--mmap-pages"},
     1,
     true},
    {"run0",
     {"-u", "--user", "-g", "--group", "-d", "--chdir", "--setenv", "--unit", "--property", "-p", "--description",
      "--slice", "--nice", "--machine", "-m"}},
    {"flatpak-spawn", {"--env", "--directory", "--forward-fd", "--app-path", "--usr-path", "--sandbox-expose"}},
    {"rlwrap", {"-a", "-b", "-c", "-f", "-g", "-h", "-l", "-o", "-p", "-s", "-t", "-w", "-z", "-e", "-q", "-m"}},
    {"dtach", {"-n", "-c", "-a", "-e", "-r"}},
    {"abduco", {"-c", "-n", "-a", "-e"}},
    {"proot",
     {"-r", "--rootfs", "-b", "--bind", "-m", "--mount", "-w", "--cwd", "-q", "--qemu", "-k", "--kernel-release",
      "-v", "--verbose", "-p", "--port"}},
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

// The index past a wrapper's options and operands. An option that takes a value takes the next
// word unless that word is an option itself; "-iu root" ends in a letter that takes one. Words are
// lower-cased, so "-H" (a flag of sudo) reads as "-h" (an option with a value): every word that
// followed an option as its value may be the program instead, and goes into `others` to be tried.
std::size_t skip_wrapper(const Words& w, std::size_t i, const Wrapper& wrapper, std::vector<std::size_t>* others) {
    ++i;
    auto takes_value = [&](const std::string& t) {
        for (std::string_view o : wrapper.value_options)
            if (t == o) return true;
        // A cluster of short options whose last letter takes a value: "-iu" as "-i -u".
        if (t.size() > 2 && t[1] != '-' && t.find('=') == std::string::npos)
            for (std::string_view o : wrapper.value_options)
                if (o.size() == 2 && o[1] == t.back()) return true;
        return false;
    };
    auto skip_options = [&] {
        while (i < w.size() && is_option(w[i])) {
            const std::string& t = w[i].text;
            ++i;
            if (t == "--") return;
            if (takes_value(t) && i < w.size() && !is_option(w[i])) {
                if (others != nullptr) others->push_back(i);
                ++i;
            }
        }
    };
    skip_options();
    for (int k = 0; k < wrapper.operands && i < w.size(); ++k) ++i;
    if (wrapper.options_after_operands) skip_options();
    return i;
}

std::size_t past_wrappers(const Words& w) {
    std::size_t i = 0;
    while (i < w.size())
        if (const Wrapper* wrapper = find_wrapper(base_name(w[i].text)))
            i = skip_wrapper(w, i, *wrapper, nullptr);
        else
            break;
    return i;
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

}  // namespace shell_rules::danger::rules

namespace shell_rules::danger::rules {

// machinectl shell [options] [user@]host [program …]: the program runs as that user on the host.
std::optional<std::size_t> machinectl_command(const Words& w, std::size_t program) {
    std::size_t k = program + 1;
    while (k < w.size() && is_option(w[k])) ++k;
    if (k >= w.size() || w[k].text != "shell") return std::nullopt;
    ++k;
    while (k < w.size() && is_option(w[k])) {
        const std::string& t = w[k++].text;
        if (one_of(t, {"-m", "--machine", "-e", "--setenv", "--uid", "-p", "--property", "-H", "--host"}) && k < w.size())
            ++k;
    }
    if (k < w.size()) ++k;  // the host
    return k < w.size() ? std::optional<std::size_t>(k) : std::nullopt;
}

// zellij run [options] [--] program …, and "zellij action new-pane -- program …".
std::optional<std::size_t> zellij_command(const Words& w, std::size_t program) {
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        if (w[k].text == "--") return k + 1 < w.size() ? std::optional<std::size_t>(k + 1) : std::nullopt;
        if (w[k].text != "run") continue;
        std::size_t i = k + 1;
        while (i < w.size() && is_option(w[i])) {
            const std::string& t = w[i++].text;
            if (t == "--") break;
            if (one_of(t, {"-n", "--name", "--cwd", "-d", "--direction", "--width", "--height", "-x", "-y", "--x",
                           "--y"}) &&
                i < w.size())
                ++i;
        }
        return i < w.size() ? std::optional<std::size_t>(i) : std::nullopt;
    }
    return std::nullopt;
}

// lldb runs the command lines of -o / -O / --one-line…; "platform shell X" runs X in a shell.
bool lldb_commands_are_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    for (std::size_t k = program + 1; k + 1 < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (!one_of(t, {"-o", "-k", "--one-line", "--one-line-before-file", "--one-line-on-crash"})) continue;
        const Word& v = w[k + 1];
        if (v.unknown) return !scope.plain && found(std::string(kUnknownCommand));
        std::string_view cmd = v.text;
        while (!cmd.empty() && cmd.front() == ' ') cmd.remove_prefix(1);
        for (std::string_view head : {"platform shell ", "shell ", "platform sh "})
            if (cmd.starts_with(head) && text_is_dangerous(cmd.substr(head.size()), scope)) return true;
    }
    return false;
}

// socat's EXEC: and SYSTEM: addresses run a program or a shell line: "socat - EXEC:'rm -rf /'".
bool socat_is_dangerous(const Words& w, std::size_t program, const Scope& scope) {
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        std::string_view t = w[k].text;
        std::size_t colon = t.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view kind = t.substr(0, colon);
        if (!one_of(kind, {"exec", "system"})) continue;
        if (w[k].unknown) return !scope.plain && found(std::string(kUnknownCommand));
        std::string_view rest = t.substr(colon + 1);
        rest = rest.substr(0, rest.find(','));
        if (text_is_dangerous(rest, scope)) return true;
    }
    return false;
}

}  // namespace shell_rules::danger::rules
