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
        bool only_glob = last.find_first_not_of("*?.") == std::string_view::npos && last.find_first_of("*?") != std::string_view::npos;
        if (only_glob) parts.pop_back();
    }
    std::string folded;
    for (std::string_view part : parts) {
        folded += '/';
        folded += part;
    }
    return folded.empty() ? "/" : folded;
}

// "/" itself, a home folder, or a folder that holds the home folder.
bool folds_to_root_or_home(std::string_view t) {
    std::string tilde_home;
    auto folded = fold_path(t, &tilde_home);
    if (!folded) return false;
    if (*folded == "/") return true;
    auto holds = [&](const std::string& home) {
        return !home.empty() && (home == *folded || home.starts_with(*folded + "/"));
    };
    return holds(home_folder()) || holds(tilde_home);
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

bool is_root_or_home_target(const Word& w, bool plain, bool at_root_or_home = false) {
    static constexpr std::string_view kSpelled[] = {"/", "~", "/*", "~/", "~/*", "$home", "$home/", "$home/*"};
    for (std::string_view s : kSpelled)
        if (w.text == s) return true;
    // An expansion that may be empty: "$DIR/" could be "/".
    if (!plain && w.unknown && w.text.empty()) return true;
    if (!w.unknown && relative_reaches_root_or_home(w.text, at_root_or_home)) return true;
    return folds_to_root_or_home(w.text);
}

// "cd" or "pushd" into "/" or the home folder: bare, "-", an unknown expansion, or a folded path.
bool changes_into_root_or_home(const Words& w) {
    if (w.empty() || !one_of(w[0].text, {"cd", "pushd"})) return false;
    std::size_t k = 1;
    while (k < w.size() && is_option(w[k]) && w[k].text != "-") ++k;
    if (k == w.size()) return true;
    return w[k].text == "-" || (w[k].unknown && w[k].text.empty()) || is_root_or_home_target(w[k], false);
}

bool is_disk_device(std::string_view t) {
    auto folded = fold_path(t);
    if (!folded) return false;
    std::string_view d = *folded;
    if (d == "/proc/sysrq-trigger" || d == "/dev/mem" || d == "/dev/kmem" || d == "/dev/port") return true;
    if (!d.starts_with("/dev/")) return false;
    d.remove_prefix(5);
    static constexpr std::string_view kDisks[] = {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "disk", "dm-", "md", "mapper/"};
    for (std::string_view k : kDisks)
        if (d.starts_with(k)) return true;
    return false;
}

// ---- programs that run another command

struct Wrapper {
    std::string_view name;
    std::initializer_list<std::string_view> value_options;  // options that take the next word
    int operands = 0;  // operands before the command: timeout's duration, chroot's new root, …
};

// Words are lower-cased, so "-C" reads as "-c" here.
const Wrapper kWrappers[] = {
    {"sudo", {"-u", "-g", "-h", "-p", "-c", "-d", "-r", "-t", "--user", "--group", "--host", "--prompt", "--chdir", "--role", "--type", "--close-from"}},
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
    {"chrt", {}, 1},
    {"taskset", {}, 1},
    {"unshare", {}},
    {"nsenter", {"-t", "--target"}},
    {"flock", {"-w", "--wait", "--timeout", "-e", "-n"}, 1},
    {"strace", {"-o", "-e", "-p", "-s", "-u"}},
    {"ltrace", {"-o", "-e", "-p", "-s", "-u"}},
    {"firejail", {}},
    {"torsocks", {}},
    {"proxychains", {"-f"}},
    {"proxychains4", {"-f"}},
    {"catchsegv", {}},
    {"nocache", {}},
    {"systemd-run", {"-u", "--unit", "-p", "--property", "-e", "--setenv"}},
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
bool input_is_dangerous(const Scope& scope, InputKind kind) {
    if (scope.plain || scope.command == nullptr || scope.line == nullptr) return false;
    const reading::Command& cmd = *scope.command;
    auto judge = [&](const std::string& text) {
        return kind == InputKind::ShellCode ? text_is_dangerous(text, scope) : code_is_dangerous(util::ascii_lower(text), scope);
    };
    if (cmd.input_text) return cmd.input_text_unknown || judge(*cmd.input_text);
    for (const reading::Redirect& r : cmd.redirects)
        if (r.op == "<" || r.op == "<>") return r.target.unknown;
    if (cmd.piped_from < 0) return false;
    std::optional<std::string> text = literal_output(scope.line->commands[static_cast<std::size_t>(cmd.piped_from)]);
    return !text || judge(*text);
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
        return w[from].unknown || text_is_dangerous(w[from].text, scope);
    }
    if (k < w.size()) {  // a script operand
        if (w[k].unknown) return true;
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
        if (contains(code, h)) return true;
    for (const std::string& lit : literals)
        if (is_root_or_home_target(Word{lit}, false)) return true;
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
            return (!scope.plain && w[k + 1].unknown) || code_is_dangerous(w[k + 1].text, scope);
        }
    if (scope.plain) return false;
    if (k < w.size()) return w[k].unknown || (w[k].text == "-" && input_is_dangerous(scope, InputKind::ScriptCode));
    return input_is_dangerous(scope, InputKind::ScriptCode);
}

bool is_interpreter(std::string_view name) {
    return name.starts_with("python") || name.starts_with("pypy") || name.starts_with("perl") ||
           one_of(name, {"node", "nodejs", "bun", "ruby", "php", "lua", "luajit"});
}

// ---- destructive programs

bool removes_root_or_home(const Words& w, std::size_t program, const Scope& scope) {
    bool recursive = false, target = false, options_end = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (!options_end && t == "--") {
            options_end = true;
        } else if (!options_end && is_option(w[k])) {
            recursive = recursive || contains(t, "r");
        } else {
            target = target || is_root_or_home_target(w[k], scope.plain, scope.at_root_or_home);
        }
    }
    return recursive && target;
}

// chmod -R / chown -R / chgrp -R on "/" or the home folder; the first operand (mode or owner) may
// be an unknown expansion without making the change dangerous.
bool changes_root_or_home_recursively(const Words& w, std::size_t program, const Scope& scope) {
    bool recursive = false, target = false;
    int operand = 0;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "--recursive" || (is_option(w[k]) && t[1] != '-' && contains(t, "r"))) {
            recursive = true;
        } else if (!is_option(w[k])) {
            bool counts = is_root_or_home_target(w[k], scope.plain || operand == 0, scope.at_root_or_home);
            target = target || counts;
            ++operand;
        }
    }
    return recursive && target;
}

// kill aimed at pid 1 or -1 (every process the user may signal).
bool kills_init_or_everything(const Words& w, std::size_t program) {
    bool signal = false, options_end = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (!options_end && t == "--") {
            options_end = true;
        } else if (!options_end && one_of(t, {"-l", "-L", "--list", "--table"})) {
            return false;
        } else if (!options_end && one_of(t, {"-s", "-n", "--signal"})) {
            ++k;
            signal = true;
        } else if (!options_end && !signal && is_option(w[k])) {
            signal = true;
        } else if (t == "1" || t == "-1") {
            return true;
        }
    }
    // "kill -1" with nothing after it.
    return w.size() == program + 2 && w[program + 1].text == "-1";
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
    for (std::size_t e = k; e < w.size(); ++e) {
        if (w[e].text == "-delete") {
            for (const Word& s : starts)
                if (is_root_or_home_target(s, scope.plain, scope.at_root_or_home)) return true;
        }
        if (!one_of(w[e].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        std::size_t end = e + 1;
        while (end < w.size() && w[end].text != ";" && w[end].text != "+") ++end;
        for (const Word& s : starts) {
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
        if (++tried > kMaxXargsStarts) return !scope.plain;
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
        if (!scope.plain && w[t].unknown) return true;  // the command itself is not known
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

// The rules on the program itself, once wrappers are behind.
bool program_is_dangerous(const Words& w, std::size_t i, const Scope& scope) {
    std::string_view name = base_name(w[i].text);
    auto any_word = [&](auto&& pred) {
        for (const Word& t : w)
            if (pred(std::string_view(t.text))) return true;
        return false;
    };
    auto any_operand = [&](auto&& pred) {
        for (std::size_t k = i + 1; k < w.size(); ++k)
            if (!is_option(w[k]) && pred(w[k].text)) return true;
        return false;
    };

    if (one_of(name, {"shutdown", "reboot", "halt", "poweroff", "fdisk", "parted", "sfdisk", "gdisk", "cgdisk", "cfdisk", "sgdisk",
                      "wipefs", "blkdiscard", "mke2fs", "mkdosfs", "mkntfs", "mkexfatfs"}))
        return true;
    if (name.size() >= 4 && name.starts_with("mkfs")) return true;
    if (name == "mkswap" && any_operand(is_disk_device)) return true;
    if (name == "dd" && any_word([](std::string_view t) { return t.starts_with("of=/dev/") || (t.starts_with("of=") && is_disk_device(t.substr(3))); }))
        return true;
    if (name == "diskutil" && i + 1 < w.size() && one_of(w[i + 1].text, {"erasedisk", "erasevolume"})) return true;
    if (name == "format" && any_word([](std::string_view t) { return t == "c:" || t == "c:\\"; })) return true;
    if (one_of(name, {"rd", "rmdir"}) && any_word([](std::string_view t) { return one_of(t, {"c:\\", "c:\\*", "c:\\\\"}); }))
        return true;
    if (one_of(name, {"del", "erase"}) && any_word([](std::string_view t) { return contains(t, "c:\\") && contains(t, "*"); }))
        return true;
    if (name == "rm" && removes_root_or_home(w, i, scope)) return true;
    if (one_of(name, {"chmod", "chown", "chgrp"}) && changes_root_or_home_recursively(w, i, scope)) return true;
    if (name == "kill" && kills_init_or_everything(w, i)) return true;
    if (name == "pkill" && w.size() > i + 1 && w.back().text == "-1") return true;
    if (name == "systemctl")
        for (std::size_t k = i + 1; k < w.size(); ++k)
            if (one_of(w[k].text, {"poweroff", "reboot", "halt", "kexec", "emergency", "rescue"})) return true;
    if (one_of(name, {"init", "telinit"}) && i + 1 < w.size() && one_of(w[i + 1].text, {"0", "6"})) return true;
    // Writes onto a disk device or the kernel's trigger files.
    if (one_of(name, {"tee", "shred", "truncate"}) && any_operand(is_disk_device)) return true;
    if (one_of(name, {"cp", "ddrescue", "install", "rsync", "pv"})) {
        for (std::size_t k = i + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (t.starts_with("--target-directory=") && is_disk_device(t.substr(19))) return true;
            if (t == "-t" && k + 1 < w.size() && is_disk_device(w[k + 1].text)) return true;
        }
        if (w.size() > i + 2 && !is_option(w.back()) && is_disk_device(w.back().text)) return true;
    }

    if (is_posix_shell(name)) return shell_is_dangerous(w, i, scope);
    if (is_interpreter(name)) return interpreter_is_dangerous(w, i, name, scope);
    bool cmd = name == "cmd" || name == "cmd.exe";
    bool powershell = name == "pwsh" || name == "powershell";
    if ((cmd || powershell) && (!scope.plain || scope.depth < kMaxPlainShellDepth)) {
        for (std::size_t k = i + 1; k + 1 < w.size(); ++k) {
            bool opens = cmd ? one_of(w[k].text, {"/c", "/k", "/r"}) : one_of(w[k].text, {"-command", "-c"});
            if (opens) return text_is_dangerous(joined(w, k + 1, w.size()), scope);
        }
    }
    if (!scope.plain && (name == "source" || name == ".") && i + 1 < w.size() && w[i + 1].unknown) return true;
    return false;
}

// From the word at `i` on: keywords and wrappers are passed, runners of other commands examined.
bool words_are_dangerous(const Words& w, std::size_t i, const Scope& scope) {
    // Commands derived from others (find -exec, xargs) nest like texts do.
    if (scope.depth > kMaxReadingDepth) return !scope.plain;
    while (i < w.size()) {
        const Word& program = w[i];
        if (!scope.plain && (program.unknown || (program.glob && program.text != "[" && program.text != "[["))) return true;
        std::string_view name = base_name(program.text);
        if (scope.plain && (is_plain_shell_keyword(program.text) || is_assignment(program.text))) {
            ++i;
            continue;
        }
        if (const Wrapper* wrapper = find_wrapper(name)) {
            i = skip_wrapper(w, i, *wrapper);
            continue;
        }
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
                    return (!scope.plain && w[i + 1].unknown) || text_is_dangerous(w[i + 1].text + " " + joined(w, i + 2, w.size()), scope);
                }
                if (t.starts_with("--split-string=")) return text_is_dangerous(t.substr(15) + " " + joined(w, i + 1, w.size()), scope);
                if (one_of(t, {"-u", "--unset", "-c", "--chdir"})) {
                    i += 2;
                } else if (is_option(w[i]) || is_assignment(t)) {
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
                    return (!scope.plain && w[k + 1].unknown) || text_is_dangerous(w[k + 1].text, scope);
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
            return k < w.size() && ((!scope.plain && any_unknown(w, k)) || text_is_dangerous(joined(w, k, w.size()), scope));
        }
        if (name == "eval") {
            if (!scope.plain && any_unknown(w, i + 1)) return true;
            return i + 1 < w.size() && (scope.plain ? scope.depth < kMaxPlainShellDepth : true) &&
                   text_is_dangerous(joined(w, i + 1, w.size()), scope);
        }
        if (name == "trap") {
            std::size_t k = i + 1;
            if (k < w.size() && w[k].text == "--") ++k;
            if (k >= w.size() || is_option(w[k])) return false;
            return (!scope.plain && w[k].unknown) || text_is_dangerous(w[k].text, scope);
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

// An output redirect onto a disk device: "> /dev/sda", "1>>/dev/sdb", "&> /dev/nvme0n1".
bool redirects_onto_disk(const reading::Command& cmd) {
    for (const reading::Redirect& r : cmd.redirects) {
        if (r.op == "<" || r.op == "<&") continue;
        if (r.op == ">&" && !r.target.text.empty() && (r.target.text == "-" || std::isdigit(static_cast<unsigned char>(r.target.text[0]))))
            continue;
        if (is_disk_device(r.target.text)) return true;
    }
    return false;
}

// A function that calls itself through a pipe or in the background, whatever it is named:
// ":(){ :|:& };:", "bomb(){ bomb | bomb & }; bomb".
bool is_fork_bomb_call(const reading::Command& cmd) {
    return !cmd.function.empty() && cmd.piped_or_background && !cmd.words.empty() &&
           util::ascii_lower(cmd.words[0].text) == util::ascii_lower(cmd.function);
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
    if (contains(compact, ":(){:|:&};:")) return true;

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
            if (is_disk_device(rest)) return true;
        }
    }
    return false;
}

bool shell_reading_is_dangerous(std::string_view command, std::uint8_t depth) {
    if (depth > kMaxReadingDepth) return true;
    reading::Line line = reading::read_line(command);
    if (!line.understood) return true;
    for (reading::Command& cmd : line.commands) {
        for (reading::Word& w : cmd.words) w.text = util::ascii_lower(w.text);
        for (reading::Redirect& r : cmd.redirects) r.target.text = util::ascii_lower(r.target.text);
    }
    // Where a "cd" of the line leads is not followed command by command: one into "/" or the home
    // folder anywhere on the line makes its relative targets count as that folder.
    bool at_root_or_home = false;
    for (const reading::Command& cmd : line.commands) at_root_or_home = at_root_or_home || changes_into_root_or_home(cmd.words);
    for (const reading::Command& cmd : line.commands) {
        if (redirects_onto_disk(cmd) || is_fork_bomb_call(cmd)) return true;
        Scope scope{depth, false, at_root_or_home, &line, &cmd};
        if (words_are_dangerous(cmd.words, 0, scope)) return true;
    }
    return false;
}

}  // namespace shell_rules::danger
