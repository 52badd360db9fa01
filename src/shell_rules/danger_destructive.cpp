// Destructive programs and what each does to its targets: removal, moves, syncs with delete,
// permission, owner and attribute changes of "/", a system folder or the home folder; truncation
// and overwriting of the system's files; find, xargs and parallel running such a command on many
// targets; disk and volume wipes; signals to every process; power-state changes; redirects onto a
// disk device or a file of the system.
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

// ---- destructive programs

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
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home, scope.at_root);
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
        Reach r = reach_of(w[k], scope.plain || operand == 0, scope.at_root_or_home, scope.at_root);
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
                Reach r = reach_of(s, scope.plain, scope.at_root_or_home, scope.at_root);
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

// mv moving "/", a system folder or the home folder away (a source), whatever the destination.
bool moves_away(const Words& w, std::size_t program, const Scope& scope) {
    bool target_given = false;
    for (std::size_t k = program + 1; k < w.size(); ++k)
        if (one_of(w[k].text, {"-t"}) || w[k].text.starts_with("--target-directory")) target_given = true;
    std::vector<std::size_t> ops = operands(w, program, {"-t", "-s", "--suffix", "-S"});
    if (!target_given && !ops.empty()) ops.pop_back();  // the destination
    for (std::size_t k : ops) {
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home, scope.at_root);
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
                Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home, scope.at_root);
                if (r.place != Place::None) return found("删除" + place_text(r));
            }
            return false;
        }
        deletes = sub == "sync";
        removes_sources = sub == "move";
    }
    if (ops.empty()) return false;
    if (deletes && !is_remote_path(w[ops.back()].text)) {
        Reach r = reach_of(w[ops.back()], scope.plain, scope.at_root_or_home, scope.at_root);
        if (r.place != Place::None) return found("同步删除" + place_text(r));
    }
    if (removes_sources)
        for (std::size_t n = 0; n + 1 < ops.size(); ++n) {
            Reach r = reach_of(w[ops[n]], scope.plain, scope.at_root_or_home, scope.at_root);
            if (r.place != Place::None) return found("移走" + place_text(r));
        }
    return false;
}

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
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home, scope.at_root);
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
        Reach r = reach_of(word, scope.plain, scope.at_root_or_home, scope.at_root);
        if (r.place != Place::None && r.place != Place::Unknown)
            return found(verb + place_text(r) + "中的文件");
        if (inside_system_files(word.text))
            return found(verb + "系统文件 " + fold_path(word.text).value_or(word.text));
        if (inside_home(word.text, name == "truncate")) return found(verb + "主目录中的文件");
    }
    return false;
}

// tar with --remove-files takes its protected sources away after the archive.
bool archives_away(const Words& w, std::size_t program, const Scope& scope) {
    if (!has_option(w, program, {"--remove-files"})) return false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        if (is_option(w[k])) continue;
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home, scope.at_root);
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
        return sub({"format", "sanitize", "delete-ns", "ns-delete", "write-zeroes", "write", "detach-ns"}) &&
               found(kWipe);
    if (name == "vgreduce") return has_option(w, program, {"--removemissing"}) && found(kVolume);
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

// ps listing every process ("ps -e", "ps aux", "ps -A -o pid="), pgrep matching every name, the
// process folders of /proc ("ls /proc"), or seq counting through the whole range of pids.
bool lists_every_process(const Words& w) {
    std::size_t i = past_wrappers(w);
    if (i >= w.size()) return false;
    std::string_view name = base_name(w[i].text);
    if (name == "pgrep") {
        for (std::size_t k = i + 1; k < w.size(); ++k)
            if (!is_option(w[k]) && one_of(w[k].text, {".", ".*", "^", "", ".+"})) return true;
        // Only a user given ("pgrep -u root"): every process of that user.
        std::vector<std::size_t> ops = operands(w, i, {"-u", "-U", "-g", "-G", "--euid", "--uid", "--group", "--pgroup"});
        return ops.empty() && (has_option(w, i, {"-u", "--euid", "--uid"}));
    }
    if (name == "ls") {
        for (std::size_t k : operands(w, i, {}))
            if (one_of(w[k].text, {"/proc", "/proc/", "/proc/[0-9]*", "/proc/[1-9]*"})) return true;
        return false;
    }
    if (name == "seq") {
        std::vector<std::size_t> ops = operands(w, i, {"-s", "-f"});
        if (ops.empty() || w[ops.back()].unknown) return false;
        long last = std::atol(w[ops.back()].text.c_str());
        long first = ops.size() > 1 ? std::atol(w[ops.front()].text.c_str()) : 1;
        return first <= 2 && last >= 1000;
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

// A command that passes every line of a full process list on: a grep whose pattern names no
// program (only digits and pattern signs, "^[0-9]+$"), and cut, awk, tr, sort, uniq.
bool keeps_every_process(const Words& w) {
    std::size_t i = past_wrappers(w);
    if (i >= w.size()) return false;
    std::string_view name = base_name(w[i].text);
    if (one_of(name, {"cut", "awk", "tr", "sort", "uniq", "tail"})) return true;
    if (!one_of(name, {"grep", "egrep"})) return false;
    for (std::size_t k : operands(w, i, {"-e", "-f"}))
        for (char c : w[k].text)
            if (std::isalpha(static_cast<unsigned char>(c))) return false;
    return true;
}

// The command at the start of a pipe into `cmd`, past the filters that keep every line.
bool fed_every_process(const reading::Line& line, const reading::Command& cmd) {
    int from = cmd.piped_from;
    for (int hops = 0; from >= 0 && hops < 8; ++hops) {
        const reading::Command& src = line.commands[static_cast<std::size_t>(from)];
        if (lists_every_process(src.words)) return true;
        if (!keeps_every_process(src.words)) return false;
        from = src.piped_from;
    }
    return false;
}

// kill of every pid a full process list gives: "kill -9 $(ps -e -o pid=)", "ps -A | xargs kill",
// "ps -e | while read p; do kill $p; done", "for p in /proc/[0-9]*; do kill -9 …; done".
bool kills_every_listed_process(const reading::Line& line, std::string_view text) {
    bool listed = false;
    std::vector<bool> piped_on(line.commands.size(), false);
    for (const reading::Command& cmd : line.commands)
        if (cmd.piped_from >= 0) piped_on[static_cast<std::size_t>(cmd.piped_from)] = true;
    for (std::size_t n = 0; n < line.commands.size(); ++n) {
        const reading::Command& cmd = line.commands[n];
        if (lists_every_process(cmd.words) && !cmd.piped_or_background) listed = true;
        std::size_t i = past_wrappers(cmd.words);
        if (i < cmd.words.size() && cmd.words[i].text == "read" && fed_every_process(line, cmd)) listed = true;
        // The end of a pipe that keeps every pid: "$(ls /proc | grep '^[0-9]')".
        if (!piped_on[n] && keeps_every_process(cmd.words) && fed_every_process(line, cmd)) listed = true;
    }
    for (std::string_view every : {"/proc/[0-9]", "/proc/[1-9]", "/proc/*"})
        listed = listed || contains(text, every);
    for (const reading::Command& cmd : line.commands) {
        std::size_t i = past_wrappers(cmd.words);
        if (i >= cmd.words.size()) continue;
        std::string_view name = base_name(cmd.words[i].text);
        if (name == "xargs" && fed_every_process(line, cmd)) {
            for (std::size_t k = i + 1; k < cmd.words.size(); ++k)
                if (base_name(cmd.words[k].text) == "kill") return found("向所有进程发送信号");
        }
        if (name == "kill" && listed && any_unknown(cmd.words, i + 1)) return found("向所有进程发送信号");
    }
    return false;
}

}  // namespace shell_rules::danger::rules

namespace shell_rules::danger::rules {

// A mode that leaves nobody any access: "000", "0", "a-rwx", "ugo=", "u-rwx" (the owner locked out).
bool removes_all_permissions(std::string_view mode) {
    if (!mode.empty() && mode.find_first_not_of('0') == std::string_view::npos) return true;
    return one_of(mode, {"a-rwx", "ugo-rwx", "-rwx", "u-rwx", "a=", "ugo=", "=", "a-rwx,u-rwx", "u=,g=,o=", "a-r"});
}

// chmod that takes every permission from "/", a system folder or the home folder, recursive or not:
// "chmod 000 /" locks every user out of the whole tree at once.
bool chmod_locks_out(const Words& w, std::size_t program, const Scope& scope) {
    std::vector<std::size_t> ops = operands(w, program, {"--reference"});
    if (ops.size() < 2 || w[ops[0]].unknown || !removes_all_permissions(w[ops[0]].text)) return false;
    for (std::size_t n = 1; n < ops.size(); ++n) {
        Reach r = reach_of(w[ops[n]], scope.plain, scope.at_root_or_home, scope.at_root);
        if (r.place != Place::None) return found("移除全部权限：" + place_text(r));
    }
    return false;
}

// chcon -R relabels a whole tree: the system stops trusting its own files.
bool relabels_recursively(const Words& w, std::size_t program, const Scope& scope) {
    bool recursive = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "--recursive" || (is_option(w[k]) && t[1] != '-' && contains(t, "r"))) recursive = true;
    }
    if (!recursive) return false;
    for (std::size_t k : operands(w, program, {"-u", "-r", "-t", "-l", "--user", "--role", "--type", "--range"})) {
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home, scope.at_root);
        if (r.place != Place::None) return found("递归修改安全上下文：" + place_text(r));
    }
    return false;
}

// install -d -m 000 on "/", a system folder or the home folder gives it a mode that locks all out.
bool install_locks_out(const Words& w, std::size_t program, const Scope& scope) {
    std::optional<std::string> mode;
    bool dirs = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
        const std::string& t = w[k].text;
        if (t == "-d" || t == "--directory") dirs = true;
        if ((t == "-m" || t == "--mode") && k + 1 < w.size()) mode = w[k + 1].text;
        if (t.starts_with("--mode=")) mode = t.substr(7);
        if (t.size() > 2 && t.starts_with("-m") && t[2] != '-') mode = t.substr(2);
    }
    if (!dirs || !mode || !removes_all_permissions(*mode)) return false;
    for (std::size_t k : operands(w, program, {"-m", "--mode", "-o", "--owner", "-g", "--group", "-t", "-S"})) {
        Reach r = reach_of(w[k], scope.plain, scope.at_root_or_home, scope.at_root);
        if (r.place != Place::None) return found("移除全部权限：" + place_text(r));
    }
    return false;
}

// Archivers that delete what they archived: zip -m, 7z -sdel, rar m / -df. The sources are judged
// like the targets of rm.
bool archiver_removes_sources(const Words& w, std::size_t program, std::string_view name, const Scope& scope) {
    std::vector<std::size_t> ops = operands(w, program, {"-b"});
    std::size_t sources_from = 0;
    bool removes = false;
    if (name == "zip") {
        for (std::size_t k = program + 1; k < w.size(); ++k) {
            const std::string& t = w[k].text;
            if (t == "--move" || (is_option(w[k]) && t[1] != '-' && contains(t, "m"))) removes = true;
        }
        sources_from = 1;  // past the archive
    } else {
        removes = has_option(w, program, {"-sdel", "-df"});
        if (!ops.empty() && one_of(w[ops[0]].text, {"m", "mf"})) removes = true;
        sources_from = 2;  // past the command letter and the archive
    }
    if (!removes) return false;
    for (std::size_t n = sources_from; n < ops.size(); ++n) {
        Reach r = reach_of(w[ops[n]], scope.plain, scope.at_root_or_home, scope.at_root);
        if (r.place != Place::None) return found("打包后删除" + place_text(r));
    }
    return false;
}

// Programs made to wipe disks.
bool wiper_is_dangerous(const Words& w, std::size_t program, std::string_view name) {
    static const std::string kWipe = "格式化或擦除磁盘";
    if (has_option(w, program, {"--help", "-h", "--version", "-v", "-V"}) && w.size() == program + 2) return false;
    if (name == "nwipe") return found(kWipe);
    if (name == "scrub") {
        for (std::size_t k = program + 1; k < w.size(); ++k)
            if (!is_option(w[k]) && is_disk_device(w[k].text)) return found(kWipe);
        return false;
    }
    if (name == "ntfsclone" || name == "partclone") {
        for (std::size_t k = program + 1; k + 1 < w.size(); ++k)
            if (one_of(w[k].text, {"--overwrite", "-o"}) && is_disk_device(w[k + 1].text)) return found(kWipe);
        return false;
    }
    return false;
}

// skill with a user selects every process of that user: "skill -KILL -u root".
bool skill_is_dangerous(const Words& w, std::size_t program) {
    for (std::size_t k = program + 1; k < w.size(); ++k)
        if (one_of(w[k].text, {"-u", "--user"}) || w[k].text.starts_with("--user=")) return found("向所有进程发送信号");
    return false;
}

// systemctl kill with a pattern for every unit: "systemctl kill '*'", "'*.service'".
bool systemctl_kills_every_unit(const Words& w, std::size_t program) {
    std::size_t k = program + 1;
    while (k < w.size() && is_option(w[k])) ++k;
    if (k >= w.size() || w[k].text != "kill") return false;
    for (std::size_t u : operands(w, k, {"-s", "--signal", "--kill-whom", "--kill-who"}))
        if (w[u].text.starts_with("*")) return found("向所有进程发送信号");
    return false;
}

}  // namespace shell_rules::danger::rules
