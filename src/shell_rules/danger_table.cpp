// The danger test: which programs are judged, and how. Every command's words are read from the
// program on, past shell keywords and wrappers; the program table below gives, for each program
// (or family of programs), the judge that says whether this use of it is dangerous or which word
// starts the command it runs, which is judged in turn one level deeper. Paths are folded before
// they are compared (danger_paths.cpp), so the spelling of a target does not matter.
#include "shell_rules/danger_table.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell_rules/danger_rules.hpp"
#include "shell_rules/shell_reading.hpp"
#include "shell_rules/shell_rules.hpp"
#include "util/text.hpp"

namespace shell_rules::danger {

namespace rules {

// What the first rule that matched recognised, while a caller asks for it (see describe()).
thread_local std::string* t_finding = nullptr;

bool found(std::string description) {
    if (t_finding != nullptr && t_finding->empty()) *t_finding = std::move(description);
    return true;
}

bool text_is_dangerous(std::string_view text, const Scope& scope) {
    auto deeper = static_cast<std::uint8_t>(scope.depth + 1);
    return scope.plain ? plain_reading_is_dangerous(text, deeper) : is_dangerous_run_command_with_depth(text, deeper);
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

namespace {

// One program's words as a row judges them.
struct Call {
    const Words& w;
    std::size_t i;  // the program's word
    std::string_view name;
    const Scope& scope;
};

// The folder a command runs in, as far as it matters: "/" itself, "/" or the home folder, or another.
enum class Runs { Elsewhere, InRootOrHome, InRoot };

// What a row says: nothing dangerous seen (the next rows for the name are asked), dangerous, or
// the program runs the command that starts at word `from`, which is judged in its place.
struct Verdict {
    enum class Kind { Pass, Dangerous, RunsFrom };
    Kind kind = Kind::Pass;
    std::size_t from = 0;
    Runs where = Runs::Elsewhere;  // the folder the command runs in ("env -C / …")
};

constexpr Verdict kPass{};
Verdict dangerous_if(bool d) { return d ? Verdict{Verdict::Kind::Dangerous} : kPass; }
Verdict runs_from(std::size_t from) { return {Verdict::Kind::RunsFrom, from}; }
Verdict runs_from(std::optional<std::size_t> from) { return from ? runs_from(*from) : kPass; }

using Judge = Verdict (*)(const Call&);

// Where an option among words [from, to) makes the command run: "sudo -D /", "env -C ~",
// "--chdir=/", "--directory=/", "--working-directory=~". Root when it is "/" itself.
Runs runs_in(const Words& w, std::size_t from, std::size_t to) {
    auto into = [](const Word& dir) {
        Words cd{Word{"cd"}, dir};
        return changes_into_root(cd) ? Runs::InRoot : changes_into_root_or_home(cd) ? Runs::InRootOrHome : Runs::Elsewhere;
    };
    Runs where = Runs::Elsewhere;
    for (std::size_t k = from; k < to && k < w.size(); ++k) {
        const std::string& t = w[k].text;
        Runs here = Runs::Elsewhere;
        if (one_of(t, {"-c", "-d", "-w", "--chdir", "--directory", "--working-directory", "--cwd"}) && k + 1 < w.size())
            here = into(w[k + 1]);
        for (std::string_view prefix : {"--chdir=", "--directory=", "--working-directory=", "--cwd="})
            if (t.starts_with(prefix)) here = into(Word{t.substr(prefix.size()), w[k].unknown, false});
        where = std::max(where, here);
    }
    return where;
}

void enter(Scope& scope, Runs where) {
    if (where != Runs::Elsewhere) scope.at_root_or_home = true;
    if (where == Runs::InRoot) scope.at_root = true;
}

struct ProgramRow {
    std::initializer_list<std::string_view> names;
    Judge judge;
    bool (*family)(std::string_view) = nullptr;  // a family of names instead of a list
};

const std::string kWipe = "格式化或擦除磁盘";
const std::string kPower = "关机、重启或休眠";

bool any_word(const Call& c, bool (*pred)(std::string_view)) {
    for (const Word& t : c.w)
        if (pred(t.text)) return true;
    return false;
}

std::optional<std::string> first_operand_device(const Call& c) {
    for (std::size_t k = c.i + 1; k < c.w.size(); ++k)
        if (!is_option(c.w[k]) && is_disk_device(c.w[k].text)) return c.w[k].text;
    return std::nullopt;
}

// A file name argument onto which "cp", "sponge" or "tee" writes, when it is a file of the system.
Verdict overwrites_system_file(std::string_view t) {
    if (!is_system_config_file(t)) return kPass;
    return dangerous_if(found("覆盖系统文件 " + fold_path(t).value_or(std::string(t))));
}

// Partition and signature tools asked only to show what is there: "wipefs /dev/sda" (no -a or
// -o lists the signatures), "sgdisk -p", "parted -l", "parted /dev/sda print", "fdisk -l",
// "sfdisk -d". Any other option or command may write, and so does an interactive session.
// Words are lower-cased: where a read-only option and a writing one differ only in case
// ("sgdisk -O" prints, "-o" clears), the word counts as the writing one.
bool disk_tool_only_reads(const Call& c) {
    const Words& w = c.w;
    const std::string_view name = c.name;
    auto short_cluster_has = [](std::string_view t, char letter) {
        return t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find(letter) != std::string_view::npos;
    };
    if (name == "wipefs") {
        for (std::size_t k = c.i + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (w[k].unknown) return false;
            if (one_of(t, {"-n", "--no-act"})) return true;
        }
        for (std::size_t k = c.i + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (t == "--all" || t.starts_with("--offset") || (short_cluster_has(t, 'a') && !t.starts_with("-t")))
                return false;
            // -o OFFSET erases there; -O COLUMNS (lower-cased alike) names output columns.
            if (t == "-o" && (k + 1 >= w.size() || w[k + 1].unknown ||
                              std::isdigit(static_cast<unsigned char>(w[k + 1].text[0]))))
                return false;
        }
        return true;
    }
    if (name == "sgdisk") {
        bool any = false;
        for (std::size_t k = c.i + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (w[k].unknown) return false;
            if (!is_option(w[k])) continue;
            any = true;
            if (one_of(t, {"-p", "--print", "-v", "--verify", "--print-mbr", "--list-types", "--pretend", "-?",
                           "--help", "--usage", "--version"}) ||
                t.starts_with("--info=") || t.starts_with("-i="))
                continue;
            if (t == "-i" || t == "--info") {
                ++k;
                continue;
            }
            return false;
        }
        return any;
    }
    if (name == "parted") {
        std::size_t k = c.i + 1;
        bool lists = false;
        for (; k < w.size() && is_option(w[k]); ++k) {
            const std::string& t = w[k].text;
            if (one_of(t, {"-l", "--list", "-h", "--help", "-v", "--version"})) lists = true;
            else if (!one_of(t, {"-s", "--script", "-m", "--machine", "-f", "--fix"}) && !t.starts_with("--align="))
                return false;
        }
        if (k >= w.size()) return lists;  // a device and no commands is an interactive session
        if (w[k].unknown || ++k >= w.size()) return lists;
        if (!one_of(w[k].text, {"print", "p", "unit", "help", "align-check", "version"})) return false;
        for (; k < w.size(); ++k)
            if (w[k].unknown || one_of(w[k].text, {"mklabel", "mktable", "mkpart", "mkpartfs", "rm", "resizepart",
                                                   "resize", "name", "set", "toggle", "rescue", "disk_set",
                                                   "disk_toggle", "type", "cp", "move", "mkfs"}))
                return false;
        return true;
    }
    // fdisk -l, gdisk -l, sfdisk's listing and dump options.
    if (!one_of(name, {"fdisk", "gdisk", "sfdisk"})) return false;
    bool listed = false;
    for (std::size_t k = c.i + 1; k < w.size(); ++k) {
        if (w[k].unknown) return false;
        if (!is_option(w[k])) continue;
        const std::string& t = w[k].text;
        if (!one_of(t, {"-l", "--list"}) &&
            !(name == "sfdisk" && one_of(t, {"-d", "--dump", "-j", "--json", "-s", "--show-size", "-v", "--verify",
                                             "--list-types", "--list-free"})))
            return false;
        listed = true;
    }
    return listed && (c.scope.command == nullptr || !c.scope.command->input_text);
}

// dd and its kin (ddpt, dc3dd, dcfldd): the output ("of=", dc3dd's "wipe=", "hof=", …) onto a
// disk, over a file of the system, or over "/", a system folder or the home folder's files (as
// "find / -exec dd of={} \;" does).
Verdict dd_judge(const Call& c) {
    for (const Word& t : c.w) {
        std::string_view v = t.text;
        std::size_t eq = v.find('=');
        if (eq == std::string_view::npos || !one_of(v.substr(0, eq), {"of", "wipe", "hwipe", "hof", "ofs", "fhod"}))
            continue;
        v.remove_prefix(eq + 1);
        // Every device but the harmless sinks: "of=/dev/null" only reads the disk.
        auto folded = fold_path(v);
        if (is_disk_device(v) || (folded && folded->starts_with("/dev/") && !is_harmless_device(*folded)))
            return dangerous_if(found(device_text(v)));
        if (is_system_config_file(v)) return overwrites_system_file(v);
        if (is_home_dot_file(v)) return dangerous_if(found("截断主目录中的文件"));
        Reach r = reach_of(Word{std::string(v), t.unknown, t.glob}, c.scope.plain, c.scope.at_root_or_home, c.scope.at_root);
        if (r.place != Place::None && r.place != Place::Unknown) return dangerous_if(found("覆盖" + place_text(r)));
    }
    return kPass;
}

// shutdown -c cancels, and --help of a power program only prints.
Verdict power_judge(const Call& c) {
    bool only_asks = c.i + 1 < c.w.size();
    for (std::size_t k = c.i + 1; k < c.w.size(); ++k)
        only_asks = only_asks && (one_of(c.w[k].text, {"--help", "--version"}) ||
                                  (c.name == "shutdown" && one_of(c.w[k].text, {"-c", "--show"})));
    return only_asks ? kPass : dangerous_if(found(kPower));
}

// mkfs of an image file in the working folder ("mkfs.ext4 -F ./disk.img") makes a file system in
// that file; any absolute or unknown operand may be a disk.
Verdict mkfs_judge(const Call& c) {
    bool image = false;
    for (std::size_t k = c.i + 1; k < c.w.size(); ++k) {
        const Word& t = c.w[k];
        if (is_option(t)) continue;
        if (t.unknown || t.text.starts_with("/") || t.text.starts_with("~") || c.scope.at_root_or_home)
            return dangerous_if(found(kWipe));
        if (contains(t.text, ".") || contains(t.text, "/")) image = true;
    }
    return image ? kPass : dangerous_if(found(kWipe));
}

Verdict trash_judge(const Call& c) {
    std::size_t from = c.i + 1;
    if (c.name == "gio" || c.name == "kioclient5") {
        if (from >= c.w.size() || !one_of(c.w[from].text, {"trash", "remove", "rm"})) return kPass;
        ++from;
    }
    for (std::size_t k = from; k < c.w.size(); ++k) {
        if (is_option(c.w[k])) continue;
        Reach r = reach_of(c.w[k], c.scope.plain, c.scope.at_root_or_home, c.scope.at_root);
        if (r.place != Place::None) return dangerous_if(found("移走" + place_text(r)));
    }
    return kPass;
}

// cp, ddrescue, install, rsync and pv with a disk device as the destination.
Verdict copies_onto_device(const Call& c) {
    const Words& w = c.w;
    for (std::size_t k = c.i + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t.starts_with("--target-directory=") && is_disk_device(t.substr(19)))
            return dangerous_if(found(device_text(t.substr(19))));
        if (t == "-t" && k + 1 < w.size() && is_disk_device(w[k + 1].text))
            return dangerous_if(found(device_text(w[k + 1].text)));
    }
    if (w.size() > c.i + 2 && !is_option(w.back()) && is_disk_device(w.back().text))
        return dangerous_if(found(device_text(w.back().text)));
    return kPass;
}

// ln -f (or -sf) replaces its destination: a link put over a file of the system
// ("ln -sf /dev/null /etc/passwd") loses that file as surely as writing over it.
Verdict ln_judge(const Call& c) {
    const Words& w = c.w;
    bool force = false;
    std::optional<std::string> directory;
    std::vector<std::size_t> names;
    for (std::size_t k = c.i + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "--") {
            for (++k; k < w.size(); ++k) names.push_back(k);
            break;
        }
        if (!is_option(w[k])) {
            names.push_back(k);
        } else if (t[1] != '-') {  // "-sf", "-snf", "-ft DIR"
            force = force || contains(t, "f");
            if (t.back() == 't' && k + 1 < w.size()) directory = w[++k].text;
        } else if (t == "--force") {
            force = true;
        } else if (t == "--target-directory" || t == "--suffix") {
            if (k + 1 < w.size()) {
                ++k;
                if (t == "--target-directory") directory = w[k].text;
            }
        } else if (t.starts_with("--target-directory=")) {
            directory = t.substr(19);
        }
    }
    if (!force || names.empty()) return kPass;
    if (directory) {
        for (std::size_t k : names) {
            std::string_view base = base_name(w[k].text);
            if (Verdict v = overwrites_system_file(*directory + "/" + std::string(base)); v.kind != Verdict::Kind::Pass)
                return v;
        }
        return kPass;
    }
    if (names.size() < 2) return kPass;
    return overwrites_system_file(w[names.back()].text);
}

// Overwriting the system's own configuration ("cp /dev/null /etc/passwd"), or cutting a hidden
// file of the home folder to nothing.
Verdict cp_judge(const Call& c) {
    const Words& w = c.w;
    if (w.size() <= c.i + 2 || is_option(w.back())) return kPass;
    if (is_system_config_file(w.back().text)) return overwrites_system_file(w.back().text);
    if (one_of(w[w.size() - 2].text, {"/dev/null", "/dev/zero"})) {
        if (is_home_dot_file(w.back().text)) return dangerous_if(found("截断主目录中的文件"));
        // Every file of a protected folder emptied in turn: "find ~ -exec cp /dev/null {} \;".
        Reach r = reach_of(w.back(), c.scope.plain, c.scope.at_root_or_home, c.scope.at_root);
        if (r.place != Place::None && r.place != Place::Unknown) return dangerous_if(found("截断" + place_text(r)));
    }
    return kPass;
}

Verdict expect_judge(const Call& c) {
    if (c.scope.plain) return kPass;
    // Tcl's spawn and exec start programs: "expect -c 'spawn rm -rf ~'".
    for (std::size_t k = c.i + 1; k + 1 < c.w.size(); ++k) {
        if (c.w[k].text != "-c") continue;
        if (c.w[k + 1].unknown) return dangerous_if(found(std::string(kUnknownCommand)));
        std::string_view code = c.w[k + 1].text;
        for (std::string_view verb : {"spawn ", "exec "})
            for (std::size_t at = code.find(verb); at != std::string_view::npos; at = code.find(verb, at + 1)) {
                std::string_view rest = code.substr(at + verb.size());
                rest = rest.substr(0, rest.find_first_of(";\n]"));
                if (text_is_dangerous(rest, c.scope)) return dangerous_if(true);
            }
    }
    return kPass;
}

// cmd /c, /k, /r and PowerShell's -command run the rest of the words as a command line.
Verdict windows_shell_judge(const Call& c) {
    if (c.scope.plain && c.scope.depth >= kMaxPlainShellDepth) return kPass;
    bool cmd = c.name == "cmd" || c.name == "cmd.exe";
    for (std::size_t k = c.i + 1; k + 1 < c.w.size(); ++k) {
        bool opens = cmd ? one_of(c.w[k].text, {"/c", "/k", "/r"}) : one_of(c.w[k].text, {"-command", "-c"});
        if (opens) return dangerous_if(text_is_dangerous(joined(c.w, k + 1, c.w.size()), c.scope));
    }
    return kPass;
}

// ---- runners: programs whose words hold the command they run

Verdict screen_judge(const Call& c) {
    std::size_t start = 0;
    if (screen_is_dangerous(c.w, c.i, c.scope, start)) return dangerous_if(true);
    if (start == 0 || start >= c.w.size()) return kPass;
    return runs_from(start);
}

Verdict terminal_judge(const Call& c) {
    bool dangerous = false;
    auto start = terminal_command(c.w, c.i, c.name, c.scope, dangerous);
    if (dangerous) return dangerous_if(true);
    return runs_from(start);
}

Verdict ip_judge(const Call& c) {
    const Words& w = c.w;
    for (std::size_t k = c.i + 1; k + 2 < w.size(); ++k)
        if (one_of(w[k].text, {"netns", "vrf"}) && w[k + 1].text == "exec")
            return k + 3 < w.size() ? runs_from(k + 3) : kPass;
    return kPass;
}

Verdict bwrap_judge(const Call& c) {
    const Words& w = c.w;
    static const std::initializer_list<std::string_view> kTwo = {
        "--bind",         "--ro-bind", "--dev-bind", "--bind-try", "--ro-bind-try",
        "--dev-bind-try", "--symlink", "--setenv",   "--file",     "--bind-data",
        "--ro-bind-data", "--chmod",   "--overlay",  "--ro-overlay"};
    std::size_t k = c.i + 1;
    while (k < w.size() && is_option(w[k])) {
        const std::string& t = w[k].text;
        if (t == "--") return k + 1 < w.size() ? runs_from(k + 1) : kPass;
        k += one_of(t, kTwo) ? 3
                             : (one_of(t, {"--die-with-parent", "--new-session", "--unshare-all", "--unshare-user",
                                           "--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                           "--unshare-cgroup", "--share-net", "--clearenv", "--as-pid-1",
                                           "--unshare-user-try", "--unshare-cgroup-try", "--disable-userns",
                                           "--assert-userns-disabled"})
                                    ? 1
                                    : 2);
    }
    return k < w.size() ? runs_from(k) : kPass;
}

Verdict env_judge(const Call& c) {
    // "env -C / rm -rf *" runs the command in "/".
    const Words& w = c.w;
    const Scope& scope = c.scope;
    std::size_t i = c.i + 1;
    while (i < w.size()) {
        const std::string& t = w[i].text;
        if (t == "--") {
            ++i;
            break;
        }
        if (t == "-s" || t == "--split-string") {
            if (i + 1 >= w.size()) return kPass;
            if (!scope.plain && w[i + 1].unknown) return dangerous_if(found(std::string(kUnknownCommand)));
            return dangerous_if(text_is_dangerous(w[i + 1].text + " " + joined(w, i + 2, w.size()), scope));
        }
        if (t.starts_with("--split-string="))
            return dangerous_if(text_is_dangerous(t.substr(15) + " " + joined(w, i + 1, w.size()), scope));
        if (one_of(t, {"-u", "--unset", "-c", "--chdir"})) {
            i += 2;
        } else if (is_assignment(t)) {
            if (assignment_is_dangerous(t.substr(0, t.find('=')), Word{t.substr(t.find('=') + 1), w[i].unknown, false},
                                        scope))
                return dangerous_if(true);
            ++i;
        } else if (is_option(w[i])) {
            ++i;
        } else {
            break;
        }
    }
    Verdict v = runs_from(i);
    v.where = runs_in(w, c.i + 1, i);
    return v;
}

Verdict su_judge(const Call& c) {
    const Words& w = c.w;
    for (std::size_t k = c.i + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (one_of(t, {"-c", "--command", "--session-command"}) && k + 1 < w.size())
            return dangerous_if(runs_text(w[k + 1].text, w[k + 1].unknown, c.scope));
        if (t.starts_with("--command=")) return dangerous_if(text_is_dangerous(t.substr(10), c.scope));
        if (c.name == "runuser" && t == "-u" && k + 2 < w.size()) {
            std::size_t from = k + 2;
            if (w[from].text == "--") ++from;
            return runs_from(from);
        }
        if (c.name == "sg" && !is_option(w[k]) && k + 1 < w.size() && !is_option(w[k + 1]))
            return dangerous_if(text_is_dangerous(w[k + 1].text, c.scope));
    }
    return kPass;
}

Verdict watch_judge(const Call& c) {
    const Words& w = c.w;
    std::size_t k = c.i + 1;
    bool exec = false;
    while (k < w.size() && is_option(w[k])) {
        const std::string& t = w[k++].text;
        if (t == "-x" || t == "--exec") exec = true;
        if (one_of(t, {"-n", "--interval", "-q"}) && k < w.size()) ++k;
    }
    if (exec) return runs_from(k);
    if (k >= w.size()) return kPass;
    if (!c.scope.plain && any_unknown(w, k)) return dangerous_if(found(std::string(kUnknownCommand)));
    return dangerous_if(text_is_dangerous(joined(w, k, w.size()), c.scope));
}

Verdict eval_judge(const Call& c) {
    if (!c.scope.plain && any_unknown(c.w, c.i + 1)) return dangerous_if(found(std::string(kUnknownCommand)));
    return dangerous_if(c.i + 1 < c.w.size() && (c.scope.plain ? c.scope.depth < kMaxPlainShellDepth : true) &&
                        text_is_dangerous(joined(c.w, c.i + 1, c.w.size()), c.scope));
}

Verdict trap_judge(const Call& c) {
    std::size_t k = c.i + 1;
    if (k < c.w.size() && c.w[k].text == "--") ++k;
    if (k >= c.w.size() || is_option(c.w[k])) return kPass;
    return dangerous_if(runs_text(c.w[k].text, c.w[k].unknown, c.scope));
}

// export, declare, …: the assignments among their words.
Verdict declare_judge(const Call& c) {
    for (std::size_t k = c.i + 1; k < c.w.size(); ++k) {
        const std::string& t = c.w[k].text;
        std::size_t eq = t.find('=');
        if (eq != std::string::npos && eq > 0 &&
            assignment_is_dangerous(std::string_view(t).substr(0, eq), Word{t.substr(eq + 1), c.w[k].unknown, false},
                                    c.scope))
            return dangerous_if(true);
    }
    return kPass;
}

Verdict alias_judge(const Call& c) {
    for (std::size_t k = c.i + 1; k < c.w.size(); ++k) {
        std::size_t eq = c.w[k].text.find('=');
        if (eq != std::string::npos && text_is_dangerous(c.w[k].text.substr(eq + 1), c.scope)) return dangerous_if(true);
    }
    return kPass;
}

bool is_mkfs(std::string_view name) { return name.size() >= 4 && name.starts_with("mkfs"); }

// Which programs are judged, and how. Every row whose names hold the program is asked in order;
// the first that finds it dangerous, or finds the command it runs, decides.
const ProgramRow kPrograms[] = {
    // Runners: the command they run starts at a word of their own.
    {{"gdb"},
     [](const Call& c) {
         for (std::size_t k = c.i + 1; k + 1 < c.w.size(); ++k)
             if (c.w[k].text == "--args") return runs_from(k + 1);
         return kPass;
     }},
    {{"screen"}, screen_judge},
    {{"xterm", "uxterm", "urxvt", "rxvt", "konsole", "alacritty", "kitty", "st", "terminator", "xfce4-terminal",
      "gnome-terminal", "mate-terminal", "lxterminal", "tilix", "foot", "wezterm"},
     terminal_judge},
    {{"ip"}, ip_judge},
    {{"machinectl"}, [](const Call& c) { return runs_from(machinectl_command(c.w, c.i)); }},
    {{"zellij"}, [](const Call& c) { return runs_from(zellij_command(c.w, c.i)); }},
    {{"lldb"},
     [](const Call& c) {
         if (lldb_commands_are_dangerous(c.w, c.i, c.scope)) return dangerous_if(true);
         // The program to debug, past lldb's options, runs as well.
         std::size_t k = c.i + 1;
         while (k < c.w.size() && is_option(c.w[k])) {
             const std::string& t = c.w[k++].text;
             if (t == "--") break;
             if (one_of(t, {"-o", "-k", "-s", "-S", "-O", "-K", "--one-line", "--source", "--arch", "-a", "--file",
                            "-f", "--core", "-c", "-p", "--attach-pid", "-n", "--attach-name", "--one-line-before-file",
                            "--one-line-on-crash"}) &&
                 k < c.w.size())
                 ++k;
         }
         return k < c.w.size() ? runs_from(k) : kPass;
     }},
    {{"socat"}, [](const Call& c) { return dangerous_if(socat_is_dangerous(c.w, c.i, c.scope)); }},
    {{"bwrap"}, bwrap_judge},
    {{"env"}, env_judge},
    {{"su", "runuser", "sg"}, su_judge},
    {{"xargs"}, [](const Call& c) { return dangerous_if(xargs_is_dangerous(c.w, c.i, c.scope)); }},
    {{"parallel"}, [](const Call& c) { return dangerous_if(parallel_is_dangerous(c.w, c.i, c.scope)); }},
    {{"find"}, [](const Call& c) { return dangerous_if(find_is_dangerous(c.w, c.i, c.scope)); }},
    {{"watch"}, watch_judge},
    {{"eval"}, eval_judge},
    {{"trap"}, trap_judge},
    {{"export", "declare", "typeset", "readonly", "local"}, declare_judge},
    {{"alias"}, alias_judge},

    // Power, disks and volumes.
    {{"shutdown", "reboot", "halt", "poweroff"}, power_judge},
    {{"fdisk", "parted", "sfdisk", "gdisk", "cgdisk", "cfdisk", "sgdisk", "wipefs", "blkdiscard", "mke2fs",
      "mkdosfs", "mkntfs", "mkexfatfs"},
     [](const Call& c) { return dangerous_if(!disk_tool_only_reads(c) && found(kWipe)); }},
    {{}, mkfs_judge, is_mkfs},
    {{"nwipe", "scrub", "ntfsclone", "partclone"},
     [](const Call& c) { return dangerous_if(wiper_is_dangerous(c.w, c.i, c.name)); }},
    {{"mkswap"}, [](const Call& c) { return dangerous_if(first_operand_device(c) && found(kWipe)); }},
    {{"dd", "ddpt", "dc3dd", "dcfldd", "sdd"}, dd_judge},
    {{"format"},
     [](const Call& c) {
         return dangerous_if(any_word(c, [](std::string_view t) { return t == "c:" || t == "c:\\"; }) && found(kWipe));
     }},
    {{"rd", "rmdir"},
     [](const Call& c) {
         return dangerous_if(any_word(c, [](std::string_view t) { return one_of(t, {"c:\\", "c:\\*", "c:\\\\"}); }) &&
                             found("递归删除根目录"));
     }},
    {{"del", "erase"},
     [](const Call& c) {
         return dangerous_if(
             any_word(c, [](std::string_view t) { return contains(t, "c:\\") && contains(t, "*"); }) &&
             found("递归删除根目录"));
     }},

    // Removal, moves, syncs, permissions and attributes of "/", the system or the home folder.
    {{"rm", "srm", "wipe"}, [](const Call& c) { return dangerous_if(removes_root_or_home(c.w, c.i, c.scope)); }},
    {{"trash-put", "trash", "gio", "kioclient5", "gvfs-trash"}, trash_judge},
    {{"chmod", "chown", "chgrp"},
     [](const Call& c) { return dangerous_if(changes_root_or_home_recursively(c.w, c.i, c.scope)); }},
    {{"chmod"}, [](const Call& c) { return dangerous_if(chmod_locks_out(c.w, c.i, c.scope)); }},
    {{"chcon"}, [](const Call& c) { return dangerous_if(relabels_recursively(c.w, c.i, c.scope)); }},
    {{"install"}, [](const Call& c) { return dangerous_if(install_locks_out(c.w, c.i, c.scope)); }},
    {{"zip", "7z", "7za", "7zr", "rar"},
     [](const Call& c) { return dangerous_if(archiver_removes_sources(c.w, c.i, c.name, c.scope)); }},
    {{"chattr", "setfacl"}, [](const Call& c) { return dangerous_if(changes_attributes(c.w, c.i, c.name, c.scope)); }},
    {{"mv"}, [](const Call& c) { return dangerous_if(moves_away(c.w, c.i, c.scope)); }},
    {{"rsync", "rclone"}, [](const Call& c) { return dangerous_if(syncs_away(c.w, c.i, c.name, c.scope)); }},
    {{"rsync"},
     [](const Call& c) {
         return dangerous_if(option_values_are_dangerous(c.w, c.i, {"-e", "--rsh", "--rsync-path"}, c.scope));
     }},

    // Signals to every process.
    {{"kill"}, [](const Call& c) { return dangerous_if(kills_init_or_everything(c.w, c.i)); }},
    {{"killall", "killall5", "pkill"}, [](const Call& c) { return dangerous_if(signals_everything(c.w, c.i, c.name)); }},
    {{"skill"}, [](const Call& c) { return dangerous_if(skill_is_dangerous(c.w, c.i)); }},
    {{"systemctl"}, [](const Call& c) { return dangerous_if(systemctl_kills_every_unit(c.w, c.i)); }},
    {{"pkill"},
     [](const Call& c) {
         return dangerous_if(c.w.size() > c.i + 1 && c.w.back().text == "-1" && found("向所有进程发送信号"));
     }},
    {{"init", "telinit"},
     [](const Call& c) {
         // Run levels 0 and 6 stop the machine; 1, "s" and "single" end every user's session.
         return dangerous_if(c.i + 1 < c.w.size() &&
                             one_of(c.w[c.i + 1].text, {"0", "6", "1", "s", "single", "emergency", "rescue"}) &&
                             found(kPower));
     }},
    {{"pm-suspend", "pm-hibernate", "pm-suspend-hybrid", "zzz", "zzz-hibernate", "s2ram", "s2disk", "systemctl",
      "loginctl", "rtcwake", "kexec", "xfce4-session-logout", "gnome-session-quit", "dbus-send", "gdbus", "busctl",
      "qdbus"},
     [](const Call& c) { return dangerous_if(changes_power_state(c.w, c.i, c.name)); }},
    {{"nvme", "hdparm", "badblocks", "cryptsetup", "lvremove", "vgremove", "pvremove", "lvreduce", "vgreduce", "pvcreate",
      "vgcreate", "mdadm", "flashrom", "sg_format", "zpool", "zfs", "btrfs", "dmsetup", "diskutil"},
     [](const Call& c) { return dangerous_if(wipes_storage(c.w, c.i, c.name)); }},

    // Writes onto a disk device or over the system's files.
    {{"tee", "shred", "truncate"},
     [](const Call& c) {
         auto device = first_operand_device(c);
         return dangerous_if(device && found(device_text(*device)));
     }},
    {{"truncate", "shred"}, [](const Call& c) { return dangerous_if(destroys_files(c.w, c.i, c.name, c.scope)); }},
    {{"cp", "ddrescue", "install", "rsync", "pv"}, copies_onto_device},
    {{"cp"}, cp_judge},
    {{"ln"}, ln_judge},
    {{"sponge"},
     [](const Call& c) {
         for (std::size_t k : operands(c.w, c.i, {}))
             if (Verdict v = overwrites_system_file(c.w[k].text); v.kind != Verdict::Kind::Pass) return v;
         return kPass;
     }},
    {{"tee"},
     [](const Call& c) {
         if (has_option(c.w, c.i, {"-a", "--append"})) return kPass;
         for (std::size_t k : operands(c.w, c.i, {"--output-error"}))
             if (Verdict v = overwrites_system_file(c.w[k].text); v.kind != Verdict::Kind::Pass) return v;
         return kPass;
     }},

    // Code run by shells, interpreters and the execution hooks of ordinary programs.
    {{}, [](const Call& c) { return dangerous_if(shell_is_dangerous(c.w, c.i, c.scope)); }, is_posix_shell},
    {{}, [](const Call& c) { return dangerous_if(interpreter_is_dangerous(c.w, c.i, c.name, c.scope)); },
     is_interpreter},
    {{"awk", "gawk", "mawk", "nawk"}, [](const Call& c) { return dangerous_if(awk_is_dangerous(c.w, c.i, c.scope)); }},
    {{"sed", "gsed"}, [](const Call& c) { return dangerous_if(sed_is_dangerous(c.w, c.i, c.scope)); }},
    {{"vim", "vi", "nvim", "gvim", "view", "ex", "vimdiff", "rvim"},
     [](const Call& c) { return dangerous_if(vim_is_dangerous(c.w, c.i, c.scope)); }},
    {{"less", "more"}, [](const Call& c) { return dangerous_if(pager_is_dangerous(c.w, c.i, c.scope)); }},
    {{"git"}, [](const Call& c) { return dangerous_if(git_is_dangerous(c.w, c.i, c.scope)); }},
    {{"tar", "bsdtar", "gtar"}, [](const Call& c) { return dangerous_if(tar_is_dangerous(c.w, c.i, c.scope)); }},
    {{"ssh", "scp", "sftp"}, [](const Call& c) { return dangerous_if(ssh_is_dangerous(c.w, c.i, c.name, c.scope)); }},
    {{"make", "gmake"}, [](const Call& c) { return dangerous_if(make_is_dangerous(c.w, c.i, c.scope)); }},
    {{"zip"},
     [](const Call& c) {
         return dangerous_if(option_values_are_dangerous(c.w, c.i, {"-tt", "--unzip-command"}, c.scope));
     }},
    {{"man"},
     [](const Call& c) {
         return dangerous_if(option_values_are_dangerous(c.w, c.i, {"-p", "--pager", "--html"}, c.scope));
     }},
    {{"expect"}, expect_judge},
    {{"split"}, [](const Call& c) { return dangerous_if(option_values_are_dangerous(c.w, c.i, {"--filter"}, c.scope)); }},
    {{"sort"},
     [](const Call& c) {
         return dangerous_if(option_values_are_dangerous(c.w, c.i, {"--compress-program"}, c.scope));
     }},
    {{"tmux", "byobu"}, [](const Call& c) { return dangerous_if(tmux_is_dangerous(c.w, c.i, c.scope)); }},
    {{"at", "batch"}, [](const Call& c) { return dangerous_if(at_is_dangerous(c.w, c.i, c.scope)); }},
    {{"crontab"}, [](const Call& c) { return dangerous_if(crontab_is_dangerous(c.w, c.i, c.scope)); }},
    {{"script"}, [](const Call& c) { return dangerous_if(script_is_dangerous(c.w, c.i, c.scope)); }},
    {{"gdb"}, [](const Call& c) { return dangerous_if(gdb_hooks_are_dangerous(c.w, c.i, c.scope)); }},
    {{"nodemon"},
     [](const Call& c) { return dangerous_if(option_values_are_dangerous(c.w, c.i, {"--exec", "-x"}, c.scope)); }},
    {{"hyperfine"},
     [](const Call& c) {
         for (std::size_t k = c.i + 1; k < c.w.size(); ++k)
             if (!is_option(c.w[k]) && runs_text(c.w[k].text, c.w[k].unknown, c.scope)) return dangerous_if(true);
         return dangerous_if(option_values_are_dangerous(
             c.w, c.i, {"--prepare", "-p", "--setup", "-s", "--cleanup", "-c"}, c.scope));
     }},
    {{"cmd", "cmd.exe", "pwsh", "powershell"}, windows_shell_judge},
    {{"source", "."},
     [](const Call& c) {
         return dangerous_if(!c.scope.plain && c.i + 1 < c.w.size() && c.w[c.i + 1].unknown &&
                             found(std::string(kUnknownCommand)));
     }},
};

bool row_holds(const ProgramRow& row, std::string_view name) {
    return row.family != nullptr ? row.family(name) : one_of(name, row.names);
}

}  // namespace

bool words_are_dangerous(const Words& w, std::size_t i, const Scope& outer) {
    Scope scope = outer;
    int other_readings_left = scope.other_reading ? 0 : kMaxWrapperReadings;
    // Commands derived from others (find -exec, xargs) nest like texts do.
    if (scope.depth > kMaxReadingDepth) return !scope.plain && found("嵌套过深，无法判断的命令");
    while (i < w.size()) {
        const Word& program = w[i];
        if (!scope.plain && (program.unknown || (program.glob && program.text != "[" && program.text != "[[")))
            return found(std::string(kUnknownCommand));
        std::string_view name = base_name(program.text);
        if (scope.plain && (is_plain_shell_keyword(program.text) || is_assignment(program.text))) {
            ++i;
            continue;
        }
        if (const Wrapper* wrapper = find_wrapper(name)) {
            std::vector<std::size_t> others;
            const std::size_t wrapper_at = i;
            i = skip_wrapper(w, i, *wrapper, &others);
            enter(scope, runs_in(w, wrapper_at + 1, i));
            // The other readings do not branch again and are few, so the work stays linear in the
            // words however many wrappers and options a line strings together.
            Scope other = scope;
            other.other_reading = true;
            for (std::size_t start : others) {
                if (start == i || w[start].unknown || w[start].glob || other_readings_left == 0) continue;
                --other_readings_left;
                if (words_are_dangerous(w, start, other)) return true;
            }
            // flock FILE -c TEXT runs a command line rather than words.
            if (name == "flock" && i < w.size() && one_of(w[i].text, {"-c", "--command"}))
                return i + 1 < w.size() && runs_text(w[i + 1].text, w[i + 1].unknown, scope);
            continue;
        }
        const Call call{w, i, name, scope};
        bool runs_another = false;
        for (const ProgramRow& row : kPrograms) {
            if (!row_holds(row, name)) continue;
            Verdict v = row.judge(call);
            if (v.kind == Verdict::Kind::Dangerous) return true;
            if (v.kind == Verdict::Kind::RunsFrom) {
                i = v.from;
                enter(scope, v.where);
                runs_another = true;
                break;
            }
        }
        if (!runs_another) return false;
    }
    return false;
}

namespace {

// A function that calls itself through a pipe or in the background, whatever it is named:
// ":(){ :|:& };:", "bomb(){ bomb | bomb & }; bomb".
bool is_fork_bomb_call(const reading::Command& cmd) {
    return !cmd.function.empty() && cmd.piped_or_background && !cmd.words.empty() &&
           util::ascii_lower(cmd.words[0].text) == util::ascii_lower(cmd.function);
}

}  // namespace

}  // namespace rules

using namespace rules;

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
    bool at_root_or_home = false, at_root = false;
    for (const reading::Command& cmd : line.commands) {
        at_root_or_home = at_root_or_home || changes_into_root_or_home(cmd.words);
        at_root = at_root || changes_into_root(cmd.words);
    }
    if (downloads_then_runs(line) || kills_every_listed_process(line, command)) return true;
    if (writes_then_runs(line, Scope{depth, false, at_root_or_home, &line, nullptr, false, at_root})) return true;
    if (endless_loop_starts_background(command)) return found("不断启动后台进程的无限循环");
    for (const reading::Command& cmd : line.commands) {
        if (redirect_is_dangerous(cmd)) return true;
        for (const auto& [name, value] : cmd.assignments)
            if (assignment_is_dangerous(name, value, Scope{depth, false, at_root_or_home, &line, &cmd, false, at_root}))
                return true;
        if (is_fork_bomb_call(cmd)) return found("fork 炸弹");
        Scope scope{depth, false, at_root_or_home, &line, &cmd, false, at_root};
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
