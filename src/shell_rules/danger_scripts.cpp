// The readers of code that programs run: nested shells and what they read on their input,
// interpreter one-liners (python, perl, node, ruby, php, lua), and the execution hooks of small
// script languages and settings: awk's system(), sed's e, vim's "!", git's configuration, tar's
// checkpoint actions, ssh's ProxyCommand, make's recipes, gdb's hooks, tmux, at, crontab, script -c,
// variables such as GIT_PAGER, and a download run later on the same line.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell_rules/danger_rules.hpp"
#include "shell_rules/danger_table.hpp"
#include "shell_rules/shell_rules.hpp"
#include "util/text.hpp"

namespace shell_rules::danger::rules {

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
        // The format with its escapes, "%s" taking the next argument; the format is used again
        // while arguments are left, as printf does.
        std::string text;
        const std::string& format = w[1].text;
        std::size_t arg = 2;
        do {
            bool took = false;
            for (std::size_t k = 0; k < format.size(); ++k) {
                if (format[k] == '\\' && k + 1 < format.size() && (format[k + 1] == 'n' || format[k + 1] == 't' || format[k + 1] == '\\')) {
                    text += format[k + 1] == 'n' ? '\n' : (format[k + 1] == 't' ? '\t' : '\\');
                    ++k;
                } else if (format[k] == '%' && k + 1 < format.size() && format[k + 1] == 's') {
                    if (arg < w.size()) text += w[arg++].text;
                    took = true;
                    ++k;
                } else if (format[k] == '\\' || format[k] == '%') {
                    return std::nullopt;
                } else {
                    text += format[k];
                }
            }
            if (!took) break;
        } while (arg < w.size());
        return text;
    }
    return std::nullopt;
}

enum class InputKind { ShellCode, ScriptCode, TclCode };

bool tcl_code_is_dangerous(std::string_view code, const Scope& scope);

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
        if (kind == InputKind::ShellCode) return text_is_dangerous(text, scope);
        if (kind == InputKind::TclCode) return tcl_code_is_dangerous(util::ascii_lower(text), scope);
        return code_is_dangerous(util::ascii_lower(text), scope);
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

// Code with the other spellings of a literal made plain quotes: perl's qw(a b) as "a" "b", q(…),
// qq(…) and qx{…} as "…", ruby's %w[…] and %x(…) likewise; and the home folder's expressions
// ($ENV{HOME}, process.env.HOME, os.homedir(), …) as the literal "~".
std::string plain_literals(std::string_view code) {
    std::string out;
    auto closing = [](char open) {
        switch (open) {
            case '(': return ')';
            case '{': return '}';
            case '[': return ']';
            case '<': return '>';
            default: return open;
        }
    };
    for (std::size_t p = 0; p < code.size();) {
        bool word_start = p == 0 || !(std::isalnum(static_cast<unsigned char>(code[p - 1])) || code[p - 1] == '_');
        std::size_t len = 0;
        bool words = false;
        if (word_start && (code.substr(p, 2) == "qw" || code.substr(p, 2) == "qx" || code.substr(p, 2) == "qq")) {
            len = 2;
            words = code[p + 1] == 'w';
        } else if (word_start && code.substr(p, 1) == "q") {
            len = 1;
        } else if (code[p] == '%' && p + 1 < code.size() && (code[p + 1] == 'w' || code[p + 1] == 'x')) {
            len = 2;
            words = code[p + 1] == 'w';
        }
        std::size_t open = p + len;
        if (len > 0 && open < code.size() && std::strchr("({[</|!", code[open]) != nullptr) {
            std::size_t close = code.find(closing(code[open]), open + 1);
            if (close != std::string_view::npos) {
                std::string_view body = code.substr(open + 1, close - open - 1);
                if (len == 2 && code[p + 1] == 'x') out += "qx";
                out += '(';
                if (words) {
                    for (std::size_t b = 0; b < body.size();) {
                        std::size_t e = body.find(' ', b);
                        if (e == std::string_view::npos) e = body.size();
                        if (e > b) out += "\"" + std::string(body.substr(b, e - b)) + "\", ";
                        b = e + 1;
                    }
                } else {
                    out += "\"" + std::string(body) + "\"";
                }
                out += ')';
                p = close + 1;
                continue;
            }
        }
        out += code[p++];
    }
    static constexpr std::string_view kHomeExpressions[] = {
        "$env{home}", "$env{'home'}", "$env{\"home\"}", "process.env.home", "process.env['home']",
        "process.env[\"home\"]", "os.homedir()", "os.path.expanduser('~')", "os.path.expanduser(\"~\")",
        "path.home()", "dir.home", "env['home']", "env[\"home\"]", "getenv('home')", "getenv(\"home\")",
        "environ['home']", "environ[\"home\"]", "$_server['home']"};
    for (std::string_view h : kHomeExpressions)
        for (std::size_t at = out.find(h); at != std::string::npos; at = out.find(h, at + 3))
            out.replace(at, h.size(), "\"~\"");
    return out;
}

// A signal call aimed at -1 (every process the user may signal), or signals sent in a loop:
// "os.kill(-1, 9)", "kill 9, -1", "Process.kill(:KILL, -1)", "[os.kill(p, 9) for p in range(…)]".
bool code_signals_everything(std::string_view code) {
    for (std::size_t at = code.find("kill"); at != std::string_view::npos; at = code.find("kill", at + 4)) {
        std::string_view args = code.substr(at + 4);
        args = args.substr(0, args.find_first_of(");\n"));
        for (std::size_t m = args.find("-1"); m != std::string_view::npos; m = args.find("-1", m + 2)) {
            char after = m + 2 < args.size() ? args[m + 2] : ' ';
            if (!std::isdigit(static_cast<unsigned char>(after))) return found("向所有进程发送信号");
        }
        for (std::string_view loop : {"range(", "for ", "while", ".each", "loop", "map("})
            if (contains(code, loop)) return found("向所有进程发送信号");
    }
    return false;
}

// A write into a disk device or over a file of the system: open(…, 'w'), File.open(…, "w"),
// file_put_contents(…), fs.writeFileSync(…), perl's open(F, ">", …) or open(F, ">/dev/sda"),
// and removals of a file of the system (os.remove("/etc/passwd")).
bool code_overwrites_device_or_system(std::string_view code, const std::vector<std::string>& literals) {
    static constexpr std::string_view kWriters[] = {"file_put_contents", "writefile", "write_text", "write_bytes",
                                                    "truncate", "unlink", "remove(", "os.remove", "file.write",
                                                    "copyfile", "fs.rm", "file.delete"};
    bool writes = false;
    for (std::string_view wr : kWriters) writes = writes || contains(code, wr);
    if (!writes && contains(code, "open"))
        for (const std::string& lit : literals)
            writes = writes || one_of(lit, {"w", "wb", "w+", "wb+", "w+b", "a", "ab", "a+", "r+", "rb+", "r+b", ">",
                                            ">>", "+<", "+>", "o_wronly", "o_rdwr"}) ||
                     lit.starts_with(">") || lit.starts_with("+<");
    if (!writes && (contains(code, "o_wronly") || contains(code, "o_rdwr"))) writes = true;
    if (!writes) return false;
    for (std::string lit : literals) {
        while (!lit.empty() && (lit.front() == '>' || lit.front() == '+' || lit.front() == '<' || lit.front() == ' '))
            lit.erase(0, 1);
        if (is_disk_device(lit)) return found(device_text(lit));
        if (is_system_config_file(lit)) return found("覆盖系统文件 " + fold_path(lit).value_or(lit));
    }
    return false;
}

// Code the interpreter downloads and runs ("exec(urlopen(…).read())", "eval get(…)"), or runs
// after decoding it ("os.system(base64.b64decode(…))"): what runs cannot be read here.
bool code_runs_unreadable(std::string_view code) {
    static constexpr std::string_view kRunners[] = {"exec", "eval", "system", "popen", "spawn", "passthru",
                                                    "subprocess", "qx", "`", "function("};
    static constexpr std::string_view kFetchers[] = {"urlopen", "requests.", "urllib", "lwp::", "get(\"http",
                                                     "get('http", "open-uri", "uri.open", "net::http", "fetch(",
                                                     "http.get", "https.get", "file_get_contents(\"http",
                                                     "file_get_contents('http", "httpclient"};
    static constexpr std::string_view kDecoders[] = {"b64decode", "base64", "decode64", "unpack", "pack(",
                                                     "unhexlify", "fromhex", "atob(", "buffer.from", "rot13",
                                                     "zlib", "marshal", "codecs.decode", "hex2bin", "gzinflate",
                                                     "str_rot13", "chr("};
    bool runs = false;
    for (std::string_view r : kRunners) runs = runs || contains(code, r);
    if (!runs) return false;
    for (std::string_view f : kFetchers)
        if (contains(code, f)) return found("下载后执行");
    // Code evaluated from what a download tool prints: "exec(os.popen('curl …').read())".
    bool evaluates = contains(code, "exec(") || contains(code, "eval");
    if (evaluates && (contains(code, "curl ") || contains(code, "wget ")))
        return found("下载后执行");
    // Code evaluated from a file or the input ("exec(open('/dev/stdin').read())") is not in the line.
    if (evaluates && (contains(code, "read(") || contains(code, "stdin") || contains(code, "readfile")))
        return found(std::string(kUnknownCommand));
    for (std::string_view d : kDecoders)
        if (contains(code, d)) return found(std::string(kUnknownCommand));
    return false;
}

// Code for python, perl, node, ruby, php or lua, lower-cased: a removal call aimed at "/" or the
// home folder, or a shell command it runs (os.system, subprocess, child_process, backquotes, …).
bool code_is_dangerous(std::string_view raw_code, const Scope& scope) {
    const std::string plain_code = plain_literals(raw_code);
    std::string_view code = plain_code;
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
    if (code_signals_everything(code) || code_overwrites_device_or_system(code, literals) || code_runs_unreadable(code))
        return true;
    static constexpr std::string_view kRunners[] = {"system", "popen", "subprocess", "exec", "spawn", "child_process", "qx", "passthru", "pty.", "`", "proc_open"};
    bool runs_commands = false;
    for (std::string_view r : kRunners) runs_commands = runs_commands || contains(code, r);
    if (runs_commands) {
        for (const std::string& lit : literals)
            if (text_is_dangerous(lit, scope)) return true;
        // An argument list: ["rm", "-rf", "/"], from any literal on (a module name may come first:
        // require('child_process').spawnSync('rm', […])).
        constexpr std::size_t kMaxListStarts = 8;
        for (std::size_t from = 0; from + 1 < literals.size() && from < kMaxListStarts; ++from) {
            std::string argv;
            for (std::size_t k = from; k < literals.size(); ++k) argv += (argv.empty() ? "" : " ") + literals[k];
            // Only a list that reads as one command counts: joined code fragments rarely parse.
            if (reading::read_line(argv).understood &&
                shell_reading_is_dangerous(argv, static_cast<std::uint8_t>(scope.depth + 1)))
                return true;
        }
    }
    static constexpr std::string_view kRemovers[] = {"rmtree", "rm_rf", "rm_r", "rmsync", "rmdirsync", "rimraf", "remove_tree", "removedirs", "rmdir", "fs.rm", "rm(", "rmrf", "deltree", "remove_all", "unlink", "file.delete", "rm_f"};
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

// A program name, bare or with the version distributions add: "lua5.4", "lua54", "tclsh8.6", "lua-5.1".
bool is_versioned(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (name.starts_with("-")) name.remove_prefix(1);
    return name.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool is_lua(std::string_view name) { return name == "luajit" || is_versioned(name, "lua"); }

bool is_tcl_shell(std::string_view name) {
    return is_versioned(name, "tclsh") || is_versioned(name, "wish") || name == "jimsh";
}

// Tcl, lower-cased: "exec" and "spawn" run the words after them up to the end of the command
// ("exec rm -rf /"), "open |…" a pipe to a command, "file delete" removes its operands; what
// quoted strings hold is read like the other interpreters' code.
bool tcl_code_is_dangerous(std::string_view code, const Scope& scope) {
    auto at_word = [&](std::size_t at) {
        return at == 0 || std::string_view(" \t\n;[{").find(code[at - 1]) != std::string_view::npos;
    };
    for (std::string_view verb : {"exec ", "spawn ", "open \"|", "open {|", "open |"})
        for (std::size_t at = code.find(verb); at != std::string_view::npos; at = code.find(verb, at + 1)) {
            if (!at_word(at)) continue;
            std::string_view rest = code.substr(at + verb.size());
            rest = rest.substr(0, rest.find_first_of(";\n]"));
            // exec's own options: "-ignorestderr", "-keepnewline", "--".
            while (rest.starts_with("-") && !rest.starts_with("-- ")) {
                std::size_t space = rest.find(' ');
                rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            }
            if (rest.starts_with("-- ")) rest.remove_prefix(3);
            std::string command(rest);
            std::erase_if(command, [](char c) { return c == '{' || c == '}' || c == '"'; });
            if (text_is_dangerous(command, scope)) return true;
        }
    for (std::size_t at = code.find("file delete"); at != std::string_view::npos; at = code.find("file delete", at + 1)) {
        if (!at_word(at)) continue;
        std::string_view rest = code.substr(at + 11);
        rest = rest.substr(0, rest.find_first_of(";\n]"));
        std::string args(rest);
        std::erase_if(args, [](char c) { return c == '{' || c == '}' || c == '"'; });
        std::string_view list = args;
        while (!list.empty()) {
            std::string_view part = list.substr(0, list.find(' '));
            list.remove_prefix(std::min(list.size(), part.size() + 1));
            if (part.empty() || part.starts_with("-")) continue;
            if (is_system_config_file(part)) return found("删除系统文件 " + fold_path(part).value_or(std::string(part)));
            Reach r = reach_of(Word{std::string(part)}, false);
            if (r.place != Place::None) return found("脚本中递归删除" + place_text(r));
        }
    }
    return code_is_dangerous(code, scope);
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
        if (is_tcl_shell(name)) return name == "jimsh" && t == "-e";
        return t == "-e";  // ruby, lua
    };
    const InputKind kind = is_tcl_shell(name) ? InputKind::TclCode : InputKind::ScriptCode;
    auto judge_code = [&](std::string_view code) {
        return kind == InputKind::TclCode ? tcl_code_is_dangerous(code, scope) : code_is_dangerous(code, scope);
    };
    std::size_t k = program + 1;
    for (; k < w.size() && is_option(w[k]); ++k) {
        // "--eval=CODE", "-e=CODE"
        std::size_t eq = w[k].text.find('=');
        if (eq != std::string::npos && inline_code_option(std::string_view(w[k].text).substr(0, eq))) {
            if (!scope.plain && w[k].unknown) return found(std::string(kUnknownCommand));
            return judge_code(std::string_view(w[k].text).substr(eq + 1));
        }
        if (inline_code_option(w[k].text)) {
            if (k + 1 >= w.size()) return false;
            if (!scope.plain && w[k + 1].unknown) return found(std::string(kUnknownCommand));
            return judge_code(w[k + 1].text);
        }
    }
    if (scope.plain) return false;
    if (k < w.size() && w[k].unknown) return found(std::string(kUnknownCommand));
    if (k < w.size()) return w[k].text == "-" && input_is_dangerous(scope, kind);
    return input_is_dangerous(scope, kind);
}

bool is_interpreter(std::string_view name) {
    return name.starts_with("python") || name.starts_with("pypy") || name.starts_with("perl") || is_lua(name) ||
           is_tcl_shell(name) || one_of(name, {"node", "nodejs", "bun", "ruby", "php"});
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
    std::vector<const Word*> operands;
    bool from_file = false;
    bool in_place = false;
    for (std::size_t k = program + 1; k < w.size(); ++k) {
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
        } else if (t == "--in-place" || t.starts_with("--in-place=") || t.starts_with("-i")) {
            in_place = true;  // "-i", "-i.bak", "--in-place=.orig"
        } else if (is_option(w[k])) {
            // A cluster of flags that ends in -i: "-ni", "-Ei" (lower-cased "-ei"), "-si".
            std::string_view flags = std::string_view(t).substr(1, t.find('i') == std::string::npos ? 0 : t.find('i') - 1);
            if (t[1] != '-' && contains(t, "i") && flags.find_first_not_of("nrsuze") == std::string_view::npos)
                in_place = true;
        } else {
            operands.push_back(&w[k]);
        }
    }
    std::size_t files_from = 0;
    if (scripts.empty() && !from_file && !operands.empty()) {
        scripts.push_back(operands.front());
        files_from = 1;
    }
    for (const Word* sw : scripts) {
        std::string_view script = sw->text;
        if (script.starts_with("--expression=")) script.remove_prefix(13);
        if (sed_script_is_dangerous(script, scope)) return true;
    }
    // An in-place edit rewrites the file: one of the system's own files is changed as by a write
    // over it ("sed -i d /etc/passwd").
    if (in_place)
        for (std::size_t n = files_from; n < operands.size(); ++n)
            if (is_system_config_file(operands[n]->text))
                return found("原地修改系统文件 " + fold_path(operands[n]->text).value_or(operands[n]->text));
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

// A script the line writes ("echo 'rm -rf ~' > x.sh", "cat > x.sh <<EOF", "… | tee x.sh") and then
// runs: as a program by its path, as the script of a shell or an interpreter, sourced, or as a
// shell's input ("bash < x.sh"). The written text is judged as what runs it would read it.
bool writes_then_runs(const reading::Line& line, const Scope& outer) {
    struct Written {
        std::string name;  // the last part of its path
        std::string text;
    };
    std::vector<Written> written;
    auto text_of = [&](const Word& file) -> const std::string* {
        if (file.unknown) return nullptr;
        std::string_view base = base_name(file.text);
        for (auto it = written.rbegin(); it != written.rend(); ++it)
            if (it->name == base) return &it->text;
        return nullptr;
    };
    auto judge = [&](const std::string& text, bool shell_code) {
        Scope scope = outer;
        scope.command = nullptr;
        return shell_code ? text_is_dangerous(text, scope) : code_is_dangerous(util::ascii_lower(text), scope);
    };
    for (const reading::Command& cmd : line.commands) {
        const Words& w = cmd.words;
        std::size_t i = past_wrappers(w);
        std::string_view name = i < w.size() ? base_name(w[i].text) : std::string_view();
        if (!written.empty() && !cmd.after_or && i < w.size()) {
            if (const std::string* text = text_of(w[i]); text != nullptr && contains(w[i].text, "/"))
                if (judge(*text, true)) return true;
            bool shell = is_posix_shell(name);
            if (shell || is_interpreter(name) || name == "source" || name == ".") {
                std::size_t k = i + 1;
                while (k < w.size() && is_option(w[k])) ++k;
                if (k < w.size())
                    if (const std::string* text = text_of(w[k]); text != nullptr && judge(*text, !is_interpreter(name)))
                        return true;
                if (shell && k >= w.size())
                    for (const reading::Redirect& r : cmd.redirects)
                        if (r.op == "<")
                            if (const std::string* text = text_of(r.target); text != nullptr && judge(*text, true))
                                return true;
            }
        }
        // What this command writes.
        std::optional<std::string> out = literal_output(cmd);
        for (const reading::Redirect& r : cmd.redirects) {
            if (!one_of(r.op, {">", ">>", ">|", "&>"}) || r.target.unknown || !out) continue;
            std::string text = *out + "\n";
            if (r.op == ">>")
                if (const std::string* before = text_of(r.target)) text = *before + text;
            written.push_back({std::string(base_name(r.target.text)), std::move(text)});
        }
        if (name == "tee" && cmd.piped_from >= 0)
            if (auto piped = literal_output(line.commands[static_cast<std::size_t>(cmd.piped_from)]))
                for (std::size_t k : operands(w, i, {}))
                    written.push_back({std::string(base_name(w[k].text)), *piped + "\n"});
    }
    return false;
}

}  // namespace shell_rules::danger::rules
