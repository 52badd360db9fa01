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
