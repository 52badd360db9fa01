/*
 * Classifies a command by the first branch that applies, from mode to danger check to blanket
 * allowance to rule list, so branch order decides the result.
 */
#include "shell_rules/command_preview.hpp"

#include "shell_rules/shell_rules.hpp"

namespace shell_rules {

CommandPreview preview_command(std::string_view command, const std::vector<std::string>& rules,
                               std::string_view approval_mode, bool auto_allow_all_commands) {
    ApprovalConfig approval = normalize_to_three_approval_config(approval_mode, auto_allow_all_commands);
    CommandPreview preview;
    if (approval.approval_mode == "auto_all") {
        preview.matched = true;
        // Tested before the danger check, so even a dangerous command counts as matched here.
        preview.reason = "auto_all_mode";
    } else if (is_dangerous_run_command_with_depth(command, 0)) {
        // matched stays false, even with auto_allow_all_commands set.
        preview.reason = "dangerous_command";
    } else if (approval.auto_allow_all_commands) {
        preview.matched = true;
        preview.reason = "auto_allow_all";
    } else {
        for (const std::string& rule : normalize_default_allowed_commands(rules))
            if (command_matches_rule(command, rule)) preview.matched_rules.push_back(rule);
        // matched stays false even when rules were collected.
        preview.reason = preview.matched_rules.empty() ? "no_match" : "conservative_mode";
    }
    return preview;
}

}  // namespace shell_rules
