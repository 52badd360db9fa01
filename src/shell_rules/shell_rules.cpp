#include "shell_rules/shell_rules.hpp"

#include <array>
#include <cstdlib>
#include <unordered_set>

#include "util/text.hpp"

namespace shell_rules {

namespace {

constexpr std::size_t kMaxRuleChars = 512;
constexpr std::size_t kMaxRules = 200;
constexpr std::uint8_t kMaxShellDepth = 2;

// Length of the White_Space code point at `p`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t p) {
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    std::size_t q = p;
    bool ok = false;
    char32_t cp = util::decode_utf8(s, q, &ok);
    return ok && util::is_unicode_white_space(cp) ? q - p : 0;
}

// "&&", "||" and "|" all become ";" (in that order, so "|||" is ";;").
std::string unify_separators(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((s[i] == '&' || s[i] == '|') && i + 1 < s.size() && s[i + 1] == s[i]) {
            out += ';';
            ++i;
        } else if (s[i] == '|') {
            out += ';';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Same count as split_shell_command_segments(command).size() == 1, without building the pieces:
// the matcher asks this once per rule.
bool is_single_segment(std::string_view s) {
    int segments = 0;
    bool piece_has_text = false;
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        bool separator =
            c == ';' || c == '\n' || c == '|' || (c == '&' && i + 1 < s.size() && s[i + 1] == '&');
        if (separator) {
            if (piece_has_text && ++segments > 1) return false;
            piece_has_text = false;
            i += (c == '&' || (c == '|' && i + 1 < s.size() && s[i + 1] == '|')) ? 2 : 1;
            continue;
        }
        if (std::size_t w = white_space_at(s, i)) {
            i += w;
        } else {
            piece_has_text = true;
            ++i;
        }
    }
    if (piece_has_text) ++segments;
    return segments == 1;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t p = 0; p < s.size();) out.push_back(util::decode_utf8(s, p));
    return out;
}

bool glob_match(std::string_view text, std::string_view pattern) {
    auto t = code_points(text);
    auto p = code_points(pattern);
    std::size_t ti = 0, pi = 0;
    std::size_t star = std::string::npos, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == t[ti]))) {
            ++ti;
            ++pi;
        } else if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            star_t = ti;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ti = ++star_t;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

// True when the text after a rule's literal part could start another command, chain one, feed
// one's output into the matched command or redirect it. A single ";" closing the line (white
// space around it allowed) ends the one command and is let through.
bool continues_with_control(std::string_view rest) {
    std::size_t end = rest.size();
    while (end > 0) {
        std::size_t p = end - 1;
        while (p > 0 && (static_cast<unsigned char>(rest[p]) & 0xC0) == 0x80) --p;
        if (white_space_at(rest, p) != end - p) break;
        end = p;
    }
    if (end > 0 && rest[end - 1] == ';') rest = rest.substr(0, end - 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        switch (rest[i]) {
            case '&':
            case '|':
            case ';':
            case '\n':
            case '`':
            case '>':
            case '<':
                return true;
            case '$':
                if (i + 1 < rest.size() && rest[i + 1] == '(') return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// ---- danger test

bool is_separator_for_danger(char c) {
    switch (c) {
        case ';':
        case '\n':
        case '&':
        case '|':
        case '`':
        case '(':
        case ')':
            return true;
        default:
            return false;
    }
}

// One expansion the danger test performs: "$HOME" and "${HOME}" (outside single quotes) become "~".
bool home_variable_at(std::string_view s, std::size_t p, std::size_t& length) {
    if (s.substr(p).starts_with("${HOME}")) {
        length = 7;
        return true;
    }
    if (s.substr(p).starts_with("$HOME")) {
        char next = p + 5 < s.size() ? s[p + 5] : '\0';
        bool name_goes_on = next == '_' || (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
                            (next >= '0' && next <= '9');
        if (!name_goes_on) {
            length = 5;
            return true;
        }
    }
    return false;
}

// The words of a segment split at white space, each with its outer quotes removed and lower-cased:
// the older, plainer reading, still applied beside the shell's reading so that every form it caught
// (Windows paths with backslashes among them) stays caught.
void tokenize_plain(std::string_view segment, std::vector<std::string>& tokens) {
    tokens.clear();
    std::size_t p = 0;
    while (p < segment.size()) {
        while (p < segment.size()) {
            std::size_t w = white_space_at(segment, p);
            if (w == 0) break;
            p += w;
        }
        std::size_t start = p;
        while (p < segment.size() && white_space_at(segment, p) == 0) ++p;
        if (p > start) {
            std::string token = normalize_shell_token(segment.substr(start, p - start));
            if (!token.empty()) tokens.push_back(std::move(token));
        }
    }
}

// The words of a segment as the shell would read them: quotes removed (a quote left open runs to
// the end), backslash escapes removed, "$HOME" / "${HOME}" → "~", then ASCII lower-cased. Words that
// end up empty are dropped.
void tokenize(std::string_view segment, std::vector<std::string>& tokens) {
    tokens.clear();
    std::string word;
    bool in_word = false;
    auto finish = [&] {
        if (in_word && !word.empty()) tokens.push_back(util::ascii_lower(word));
        word.clear();
        in_word = false;
    };
    std::size_t p = 0;
    while (p < segment.size()) {
        if (std::size_t w = white_space_at(segment, p)) {
            finish();
            p += w;
            continue;
        }
        in_word = true;
        char c = segment[p];
        std::size_t len = 0;
        if (c == '\\') {
            if (p + 1 < segment.size()) word += segment[p + 1];
            p += 2;
        } else if (c == '\'') {
            std::size_t end = segment.find('\'', p + 1);
            if (end == std::string_view::npos) end = segment.size();
            word.append(segment.substr(p + 1, end - p - 1));
            p = end + 1;
        } else if (c == '"') {
            ++p;
            while (p < segment.size() && segment[p] != '"') {
                if (segment[p] == '\\' && p + 1 < segment.size()) {
                    word += segment[p + 1];
                    p += 2;
                } else if (home_variable_at(segment, p, len)) {
                    word += '~';
                    p += len;
                } else {
                    word += segment[p++];
                }
            }
            ++p;
        } else if (home_variable_at(segment, p, len)) {
            word += '~';
            p += len;
        } else {
            word += c;
            ++p;
        }
    }
    finish();
}

// "/usr/bin/rm" → "rm"; a token made of separators only stays as it is.
std::string_view base_name(std::string_view token) {
    std::size_t slash = token.find_last_of("/\\");
    if (slash == std::string_view::npos || slash + 1 == token.size()) return token;
    return token.substr(slash + 1);
}

bool is_assignment(std::string_view token) {
    std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i) {
        char c = token[i];
        bool ok = c == '_' || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

struct Wrapper {
    std::string_view name;
    std::array<std::string_view, 8> value_options;  // options that take the next token as value
    bool takes_positional = false;                  // one operand before the command (timeout)
};

// Programs that run the rest of their line as another command. Tokens are lower-cased already,
// so "-C" reads as "-c" here.
constexpr std::array<Wrapper, 12> kWrappers = {{
    {"sudo", {"-u", "-g", "-h", "-p", "-c", "-d", "-r", "-t"}, false},
    {"doas", {"-u", "-c"}, false},
    {"env", {"-u", "-c"}, false},
    {"nice", {"-n"}, false},
    {"nohup", {}, false},
    {"time", {"-f", "-o"}, false},
    {"command", {}, false},
    {"exec", {"-a"}, false},
    {"builtin", {}, false},
    {"stdbuf", {}, false},
    {"xargs", {"-n", "-l", "-p", "-d", "-a", "-e", "-s", "-i"}, false},
    {"timeout", {"-s", "-k"}, true},
}};

// Shell words that may stand before a command in a compound statement.
bool is_shell_keyword(std::string_view t) {
    return t == "then" || t == "do" || t == "else" || t == "elif" || t == "if" || t == "while" ||
           t == "until" || t == "!" || t == "{";
}

const Wrapper* find_wrapper(std::string_view base) {
    for (const Wrapper& w : kWrappers)
        if (w.name == base) return &w;
    return nullptr;
}

// Index of the token that is the program of the segment, past assignments, keywords and wrappers
// with their options; tokens.size() when only those are present.
std::size_t program_index(const std::vector<std::string>& tokens) {
    std::size_t i = 0;
    while (i < tokens.size()) {
        std::string_view base = base_name(tokens[i]);
        if (is_assignment(tokens[i]) || is_shell_keyword(tokens[i])) {
            ++i;
            continue;
        }
        const Wrapper* w = find_wrapper(base);
        if (w == nullptr) break;
        ++i;
        while (i < tokens.size() && tokens[i].size() > 1 && tokens[i][0] == '-') {
            bool has_value = false;
            for (std::string_view o : w->value_options)
                has_value = has_value || (!o.empty() && o == tokens[i]);
            i += has_value ? 2 : 1;
            if (tokens[i - 1] == "--") break;
        }
        if (w->takes_positional && i < tokens.size()) ++i;
    }
    return i;
}

bool is_root_or_home_target(std::string_view t);

bool removes_root_or_home(const std::vector<std::string>& tokens, std::size_t program) {
    bool recursive = false, forced = false;
    std::size_t i = program + 1;
    for (; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "--") {
            ++i;
            break;
        }
        if (t[0] != '-' || t == "-") break;
        recursive = recursive || t.find('r') != std::string::npos;
        forced = forced || t.find('f') != std::string::npos;
    }
    if (!recursive || !forced) return false;
    for (; i < tokens.size(); ++i)
        if (is_root_or_home_target(tokens[i])) return true;
    return false;
}

bool any_token(const std::vector<std::string>& tokens, auto&& pred) {
    for (const std::string& t : tokens)
        if (pred(std::string_view(t))) return true;
    return false;
}

bool is_posix_shell_name(std::string_view name);
std::string joined_from(const std::vector<std::string>& tokens, std::size_t from);

// The text a nested shell would run, or empty when the program opens none.
std::string nested_command(const std::vector<std::string>& tokens, std::size_t program,
                           std::string_view name) {
    auto is_posix_shell = is_posix_shell_name(name);
    auto is_cmd = name == "cmd" || name == "cmd.exe";
    auto is_powershell = name == "pwsh" || name == "powershell";
    if (!is_posix_shell && !is_cmd && !is_powershell) return {};
    std::size_t i = program + 1;
    for (; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        bool found = false;
        if (is_posix_shell) {
            if (t == "-c" || t == "--command") {
                found = true;
            } else if (t.size() > 1 && t[0] == '-' && t.find('c') != std::string_view::npos) {
                found = true;
                for (char c : t) found = found && (c == '-' || (c >= 'a' && c <= 'z'));
            }
        } else if (is_cmd) {
            found = t == "/c" || t == "/k" || t == "/r";
        } else {
            found = t == "-command" || t == "-c";
        }
        if (found) break;
    }
    std::size_t from = i + 1;
    if (from < tokens.size() && tokens[from] == "--") ++from;
    if (from >= tokens.size()) return {};
    return joined_from(tokens, from);
}

std::string joined_from(const std::vector<std::string>& tokens, std::size_t from) {
    std::string joined;
    for (std::size_t k = from; k < tokens.size(); ++k) {
        if (!joined.empty()) joined += ' ';
        joined += tokens[k];
    }
    return joined;
}

bool is_root_or_home_target(std::string_view t) {
    static constexpr std::string_view kTargets[] = {"/",  "~",  "/*",  "~/",     "~/*",    "/.",
                                                    "//", "~/.", "$home", "$home/", "$home/*"};
    for (std::string_view target : kTargets)
        if (t == target) return true;
    // The home folder written out.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[1] != '\0' && home[0] == '/') {
        std::string h = util::ascii_lower(home);
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        if (t == h || t == h + "/" || t == h + "/*") return true;
    }
    return false;
}

// chmod -R / chown -R / chgrp -R on "/" or the home folder.
bool changes_root_or_home_recursively(const std::vector<std::string>& tokens, std::size_t program) {
    bool recursive = false;
    bool target = false;
    for (std::size_t i = program + 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "--recursive" || (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('r') != std::string::npos))
            recursive = true;
        else if (is_root_or_home_target(t))
            target = true;
    }
    return recursive && target;
}

// find with "/" or the home folder among its starting points and -delete in its expression.
bool find_deletes_root_or_home(const std::vector<std::string>& tokens, std::size_t program) {
    bool target = false;
    std::size_t i = program + 1;
    while (i < tokens.size() && tokens[i].size() > 1 && tokens[i][0] == '-' &&
           (tokens[i] == "-h" || tokens[i] == "-l" || tokens[i] == "-p" || tokens[i] == "--"))
        ++i;
    for (; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t[0] == '-' || t == "(" || t == "!") break;
        target = target || is_root_or_home_target(t);
    }
    if (!target) return false;
    for (; i < tokens.size(); ++i)
        if (tokens[i] == "-delete") return true;
    return false;
}

// The command a find runs for each file with -exec / -execdir / -ok / -okdir, up to ";" or "+".
std::string find_exec_payload(const std::vector<std::string>& tokens, std::size_t program) {
    for (std::size_t i = program + 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
        std::size_t end = i + 1;
        while (end < tokens.size() && tokens[end] != ";" && tokens[end] != "+") ++end;
        std::vector<std::string> payload(tokens.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                         tokens.begin() + static_cast<std::ptrdiff_t>(end));
        std::string text = joined_from(payload, 0);
        if (!text.empty()) return text;
    }
    return {};
}

// kill aimed at -1, which reaches every process the user may signal.
bool kills_every_process(const std::vector<std::string>& tokens, std::size_t program) {
    bool seen_option = false;
    for (std::size_t i = program + 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "-1" && (seen_option || i + 1 == tokens.size())) return true;
        if (t == "-s" || t == "-n") {
            ++i;
            seen_option = true;
            continue;
        }
        if (t.size() > 1 && t[0] == '-') seen_option = true;
    }
    return false;
}

bool is_disk_device(std::string_view t) {
    if (!t.starts_with("/dev/")) return false;
    std::string_view d = t.substr(5);
    static constexpr std::string_view kDisks[] = {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "disk", "dm-", "md", "mapper/"};
    for (std::string_view k : kDisks)
        if (d.starts_with(k)) return true;
    return false;
}

// An output redirection onto a disk device: "> /dev/sda", ">/dev/sda", "1>>/dev/sdb".
bool writes_to_disk_device(const std::vector<std::string>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        std::size_t gt = t.find('>');
        if (gt == std::string_view::npos) continue;
        bool prefix_ok = true;
        for (std::size_t k = 0; k < gt; ++k) prefix_ok = prefix_ok && (t[k] == '&' || (t[k] >= '0' && t[k] <= '9'));
        if (!prefix_ok) continue;
        std::string_view rest = t.substr(gt + 1);
        while (!rest.empty() && (rest.front() == '>' || rest.front() == '|')) rest.remove_prefix(1);
        if (rest.empty() && i + 1 < tokens.size()) rest = tokens[i + 1];
        if (is_disk_device(rest)) return true;
    }
    return false;
}

bool is_posix_shell_name(std::string_view name) {
    return name == "sh" || name == "bash" || name == "zsh" || name == "ksh" || name == "dash" || name == "fish";
}

// A shell reading its commands from standard input: no -c and no script operand.
bool shell_reads_stdin(const std::vector<std::string>& tokens) {
    std::size_t program = program_index(tokens);
    if (program >= tokens.size() || !is_posix_shell_name(base_name(tokens[program]))) return false;
    for (std::size_t i = program + 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "-s" || t == "--") return true;
        if (t.size() > 1 && t[0] == '-') {
            if (t.find('c') != std::string::npos && t[1] != '-') return false;
            continue;
        }
        return false;  // a script file
    }
    return true;
}

bool is_downloader(const std::vector<std::string>& tokens) {
    std::size_t program = program_index(tokens);
    if (program >= tokens.size()) return false;
    std::string_view name = base_name(tokens[program]);
    return name == "curl" || name == "wget" || name == "fetch";
}

bool segment_is_dangerous(const std::vector<std::string>& tokens, std::uint8_t depth) {
    std::size_t program = program_index(tokens);
    if (program >= tokens.size()) return false;
    std::string_view name = base_name(tokens[program]);

    static constexpr std::string_view kAlways[] = {"shutdown", "reboot", "halt",
                                                   "poweroff", "fdisk",  "parted"};
    for (std::string_view n : kAlways)
        if (name == n) return true;
    if (name.size() >= 4 && name.starts_with("mkfs")) return true;
    if (name == "dd" && any_token(tokens, [](std::string_view t) { return t.starts_with("of=/dev/"); }))
        return true;
    if (name == "diskutil" && program + 1 < tokens.size() &&
        (tokens[program + 1] == "erasedisk" || tokens[program + 1] == "erasevolume"))
        return true;
    if (name == "format" && any_token(tokens, [](std::string_view t) { return t == "c:" || t == "c:\\"; }))
        return true;
    if ((name == "rd" || name == "rmdir") &&
        any_token(tokens, [](std::string_view t) { return t == "c:\\" || t == "c:\\*" || t == "c:\\\\"; }))
        return true;
    if ((name == "del" || name == "erase") && any_token(tokens, [](std::string_view t) {
            return t.find("c:\\") != std::string_view::npos && t.find('*') != std::string_view::npos;
        }))
        return true;
    if (name == "rm" && removes_root_or_home(tokens, program)) return true;
    if ((name == "chmod" || name == "chown" || name == "chgrp") && changes_root_or_home_recursively(tokens, program))
        return true;
    if (name == "find" && find_deletes_root_or_home(tokens, program)) return true;
    if ((name == "kill" || name == "pkill") && kills_every_process(tokens, program)) return true;
    if (name == "systemctl" && program + 1 < tokens.size()) {
        static constexpr std::string_view kStops[] = {"poweroff", "reboot", "halt", "kexec", "emergency", "rescue"};
        for (std::size_t i = program + 1; i < tokens.size(); ++i)
            for (std::string_view v : kStops)
                if (tokens[i] == v) return true;
    }
    if ((name == "init" || name == "telinit") && program + 1 < tokens.size() &&
        (tokens[program + 1] == "0" || tokens[program + 1] == "6"))
        return true;
    if (writes_to_disk_device(tokens)) return true;

    if (depth < kMaxShellDepth && program + 1 < tokens.size()) {
        std::string inner = nested_command(tokens, program, name);
        if (inner.empty() && name == "eval") inner = joined_from(tokens, program + 1);
        if (inner.empty() && name == "find") inner = find_exec_payload(tokens, program);
        if (!inner.empty())
            return is_dangerous_run_command_with_depth(inner, static_cast<std::uint8_t>(depth + 1));
    }
    return false;
}

bool contains_fork_bomb(std::string_view command) {
    std::string compact;
    compact.reserve(command.size());
    for (std::size_t p = 0; p < command.size();) {
        if (std::size_t w = white_space_at(command, p)) {
            p += w;
            continue;
        }
        char c = command[p++];
        compact += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return compact.find(":(){:|:&};:") != std::string::npos;
}

}  // namespace

std::vector<std::string> split_shell_command_segments(std::string_view command) {
    std::string s = unify_separators(command);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find_first_of(";\n", start);
        if (end == std::string::npos) end = s.size();
        std::string_view piece(s.data() + start, end - start);
        std::string joined;
        std::size_t p = 0;
        while (p < piece.size()) {
            while (p < piece.size()) {
                std::size_t w = white_space_at(piece, p);
                if (w == 0) break;
                p += w;
            }
            std::size_t word_start = p;
            while (p < piece.size() && white_space_at(piece, p) == 0) ++p;
            if (p > word_start) {
                if (!joined.empty()) joined += ' ';
                joined.append(piece.substr(word_start, p - word_start));
            }
        }
        if (!joined.empty()) segments.push_back(std::move(joined));
        start = end + 1;
    }
    return segments;
}

std::string normalize_shell_token(std::string_view token) {
    std::string_view t = util::trim(token);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
    return util::ascii_lower(t);
}

bool is_dangerous_run_command_with_depth(std::string_view command, std::uint8_t depth) {
    if (contains_fork_bomb(command)) return true;
    std::vector<std::string> tokens;
    std::size_t start = 0;
    bool after_download_pipe = false;  // the previous command was a download piped into this one
    for (std::size_t i = 0; i <= command.size(); ++i) {
        if (i < command.size() && !is_separator_for_danger(command[i])) continue;
        tokenize_plain(command.substr(start, i - start), tokens);
        if (!tokens.empty() && segment_is_dangerous(tokens, depth)) return true;
        tokenize(command.substr(start, i - start), tokens);
        if (!tokens.empty()) {
            if (segment_is_dangerous(tokens, depth)) return true;
            // Downloaded text run as a script: "curl … | sh".
            if (after_download_pipe && shell_reads_stdin(tokens)) return true;
        }
        bool single_pipe = i < command.size() && command[i] == '|' && (i + 1 >= command.size() || command[i + 1] != '|') &&
                           (i == 0 || command[i - 1] != '|');
        if (!tokens.empty()) after_download_pipe = single_pipe && is_downloader(tokens);
        else if (i < command.size() && command[i] != '|') after_download_pipe = false;
        start = i + 1;
    }
    return false;
}

bool command_names_protected_path(std::string_view command, const std::vector<std::string>& paths,
                                  const std::vector<std::string>& names, std::string_view home) {
    std::string read;
    read.reserve(command.size());
    bool word_start = true;
    std::size_t len = 0;
    char quote = 0;
    for (std::size_t p = 0; p < command.size();) {
        char c = command[p];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else read += c;
            ++p;
            continue;
        }
        if (c == '\\') {
            if (p + 1 < command.size()) read += command[p + 1];
            p += 2;
            word_start = false;
            continue;
        }
        if (c == '"' || (c == '\'' && quote == 0)) {
            quote = quote == c ? 0 : (quote == 0 ? c : quote);
            ++p;
            continue;
        }
        if (home_variable_at(command, p, len)) {
            read.append(home);
            p += len;
            word_start = false;
            continue;
        }
        if (c == '~' && word_start && quote == 0) {
            read.append(home);
            ++p;
            word_start = false;
            continue;
        }
        read += c;
        word_start = c == ' ' || c == '\t' || c == '\n' || c == '=' || c == ':' || c == ';' || c == '|' ||
                     c == '&' || c == '(' || c == '<' || c == '>' || c == '`';
        ++p;
    }
    std::string tidy;
    tidy.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i] == '/' && !tidy.empty() && tidy.back() == '/') continue;
        if (read[i] == '.' && !tidy.empty() && tidy.back() == '/' && i + 1 < read.size() && read[i + 1] == '/') {
            ++i;
            continue;
        }
        tidy += read[i];
    }
    for (const std::string& path : paths) {
        std::string_view p = path;
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        if (!p.empty() && tidy.find(p) != std::string::npos) return true;
    }
    for (const std::string& name : names)
        if (!name.empty() && tidy.find(name) != std::string::npos) return true;
    return false;
}

bool command_matches_rule(std::string_view command, std::string_view rule) {
    // The cheap prefix test first: most rules of a list fail it, and the segment count then never
    // has to be taken.
    std::size_t wildcard = rule.find_first_of("*?");
    if (wildcard != std::string_view::npos) {
        std::string_view literal = rule.substr(0, wildcard);
        if (!command.starts_with(literal)) return false;
        if (continues_with_control(command.substr(literal.size()))) return false;
        return is_single_segment(command) && glob_match(command, rule);
    }
    if (command.size() < rule.size() || !command.starts_with(rule)) return false;
    if (command.size() == rule.size()) return is_single_segment(command);
    std::string_view rest = command.substr(rule.size());
    bool boundary = rest[0] == '&' || rest[0] == '|' || rest[0] == ';' || white_space_at(rest, 0) > 0;
    return boundary && !continues_with_control(rest) && is_single_segment(command);
}

std::vector<std::string> normalize_default_allowed_commands(const std::vector<std::string>& rules) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (const std::string& rule : rules) {
        if (out.size() >= kMaxRules) break;
        std::string_view trimmed = util::trim(rule);
        if (trimmed.empty() || util::count_code_points(trimmed) > kMaxRuleChars) continue;
        // The views point into `rules`, which outlives the set.
        if (!seen.insert(trimmed).second) continue;
        out.emplace_back(trimmed);
    }
    return out;
}

ApprovalConfig normalize_to_three_approval_config(std::string_view approval_mode,
                                                  bool auto_allow_all_commands) {
    if (util::ascii_lower(util::trim(approval_mode)) == "auto_all") return {"auto_all", true};
    return {"auto_read", auto_allow_all_commands};
}

}  // namespace shell_rules
