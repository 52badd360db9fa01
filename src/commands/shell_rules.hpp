#pragma once
// Pure text rules on shell command lines shared by the approval checks and the configuration
// commands: splitting a line into simple commands and matching a command against one
// allowed-command rule.
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// "&&", "||" and "|" become separators like ";" and line feeds; each piece has its white space
// collapsed to single blanks; empty pieces are dropped. Quotes are not interpreted.
std::vector<std::string> split_shell_command_segments(std::string_view command);

// A compound command never matches. A rule with "*" or "?" is a glob over the whole command
// (code points, case-sensitive); any other rule is a literal prefix that must end at the end of the
// command or before white space, "&", "|" or ";".
bool command_matches_rule(std::string_view command, std::string_view rule);

}  // namespace commands
