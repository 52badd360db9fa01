#pragma once
// How the approval rules would treat one shell command under a given mode and rule list, for the
// settings page's preview. Pure.
#include <string>
#include <string_view>
#include <vector>

namespace shell_rules {

struct CommandPreview {
    bool matched = false;  // the command would run without asking
    std::vector<std::string> matched_rules;
    // "auto_all_mode", "dangerous_command", "auto_allow_all", "conservative_mode" (rules matched,
    // the user is still asked) or "no_match".
    std::string reason;
};

// `command` trimmed and not empty; `rules` as the page holds them (cleaned here).
CommandPreview preview_command(std::string_view command, const std::vector<std::string>& rules,
                               std::string_view approval_mode, bool auto_allow_all_commands);

}  // namespace shell_rules
