#pragma once
// Pure text rules on shell command lines shared by the approval checks and the configuration
// commands: splitting a line into simple commands, recognising destructive commands, matching a
// command against one allowed-command rule, cleaning the rule list and mapping the approval mode.
// Nothing here reads files, keeps state or fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell_rules {

// "&&", "||" and "|" become separators like ";" and line feeds; each piece has its white space
// collapsed to single blanks; empty pieces are dropped. Quotes are not interpreted.
std::vector<std::string> split_shell_command_segments(std::string_view command);

// Trimmed, surrounding double quotes then single quotes removed, ASCII lower-cased.
std::string normalize_shell_token(std::string_view token);

// True for commands that destroy data or stop the machine, judged by what each program does: a
// destructive operation (remove, move away, sync with delete, truncate, shred, overwrite,
// permission, owner, attribute or ACL change) on "/", a system folder, the home folder or a folder
// above it, each target checked and however the path is spelled; a write onto a disk device, a
// wipe or format of a disk or volume; a signal to every process; a fork bomb, also a fork loop in
// python, perl, ruby, node or php; a download run in a later step; a power-state change. Programs
// that run another command line are read through: wrappers (sudo, nice, timeout, prlimit,
// fakeroot, gdb --args, tmux, screen, at, crontab, script -c, …), nested shells, eval, find
// -exec, xargs, and execution hooks (awk system(), sed's e, vim -c '!…', git -c core.pager=, tar
// --checkpoint-action=exec=, rsync -e, ssh -o ProxyCommand=, make -f -, GIT_PAGER=…). True as
// well when the line cannot be read with certainty: an unknown program ("$X", "$(…)"), text that
// is not a literal run as shell code ("curl … | sh", "bash <(…)", "sh -c \"$(…)\""), an open quote
// or a here-document without its end. Not a proof of safety. Callers pass depth 0.
bool is_dangerous_run_command_with_depth(std::string_view command, std::uint8_t depth);

// For a command the danger test finds dangerous, a short Chinese description of what it recognised
// ("递归删除主目录", "写入磁盘设备 /dev/sda", "执行内容未知的命令"), for the approval card's
// "该命令被识别为危险命令：…"; nothing for a command that is not dangerous.
std::optional<std::string> dangerous_command_description(std::string_view command);

// True when the command, read the way the shell would read it (quotes and backslashes removed;
// "~" at the start of a word, "$HOME" and "${HOME}" replaced by `home`; repeated "/" and "/./"
// collapsed), contains one of `paths` or one of `names`. Used to show the user every command that
// names a protected root, whatever the mode allows otherwise.
bool command_names_protected_path(std::string_view command, const std::vector<std::string>& paths,
                                  const std::vector<std::string>& names, std::string_view home);

// A compound command never matches. A rule with "*" or "?" is a glob over the whole command
// (code points, case-sensitive); any other rule is a literal prefix that must end at the end of the
// command or before white space. Past the rule's literal part the command must hold no shell
// control operator or substitution ("&", "|", ";", a line feed, "$(", a backquote, ">", "<"),
// so rule "ls" never lets "ls&rm -rf ~" or "ls > f" through; a lone trailing ";" is harmless and
// allowed. Callers pass both texts trimmed.
bool command_matches_rule(std::string_view command, std::string_view rule);

// Trimmed; empty rules, rules over 512 characters and exact repeats dropped; at most 200 kept, in
// their first order.
std::vector<std::string> normalize_default_allowed_commands(const std::vector<std::string>& rules);

struct ApprovalConfig {
    std::string approval_mode;  // "auto_all" or "auto_read"
    bool auto_allow_all_commands = false;
    bool operator==(const ApprovalConfig&) const = default;
};

// "auto_all" (trimmed, any ASCII case) gives ("auto_all", true); any other mode, "manual" and ""
// included, gives ("auto_read", the flag as given).
ApprovalConfig normalize_to_three_approval_config(std::string_view approval_mode,
                                                  bool auto_allow_all_commands);

}  // namespace shell_rules
