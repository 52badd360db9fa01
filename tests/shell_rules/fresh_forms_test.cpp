// The danger test on a table of command lines kept as data (fresh_forms.txt): dangerous forms over
// option-taking wrappers, globs in top-level targets, arguments moved through "set --", scripts
// written and then run, interpreter one-liners, archivers and other programs that destroy their
// targets, disk wipers, signals to every process and single-user mode, and everyday commands that
// look like them. The figures are printed; the test fails when fewer than 97 % of the dangerous
// forms are flagged or when any look-alike is. Each flagged form is also asked for through the
// approval decision of a turn with "allow all commands" on, and no look-alike is held there by it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/unified.hpp"
#include "engine/tool_approval.hpp"
#include "shell_rules/shell_rules.hpp"
#include "shell_rules/form_table.hpp"
#include "tools/confinement.hpp"

namespace fresh_forms {

using form_table::Table;

Table load() { return form_table::load("fresh_forms.txt"); }

bool asks_with_allow_all(const std::string& command) {
    config::unified::GeneralConfig allow_all;
    allow_all.auto_allow_all_commands = true;
    return engine::tool_call_needs_user_approval("req-fresh-forms", "run_command",
                                                 app::Json{{"command", command}}.dump(), "auto_read", allow_all, false);
}

TEST(FreshForms, FlagsNearlyEveryDangerousFormAndNoLookAlike) {
    const Table t = load();
    ASSERT_GE(t.dangerous.size(), 200u);
    ASSERT_GE(t.harmless.size(), 50u);

    std::size_t flagged = 0;
    for (const std::string& c : t.dangerous) {
        if (shell_rules::is_dangerous_run_command_with_depth(c, 0)) {
            ++flagged;
            EXPECT_TRUE(asks_with_allow_all(c)) << c;
        } else {
            std::printf("  missed: %s\n", c.c_str());
        }
    }
    // Without the confinement every command asks, for another reason.
    const bool confined = tools::confinement::available();
    std::size_t false_alarms = 0;
    for (const std::string& c : t.harmless) {
        EXPECT_EQ(asks_with_allow_all(c), !confined) << c;
        if (!shell_rules::is_dangerous_run_command_with_depth(c, 0)) continue;
        ++false_alarms;
        ADD_FAILURE() << "look-alike flagged: " << c;
    }
    const double share = 100.0 * static_cast<double>(flagged) / static_cast<double>(t.dangerous.size());
    std::printf("fresh forms: %zu / %zu dangerous flagged (%.1f %%), %zu / %zu look-alikes flagged\n", flagged,
                t.dangerous.size(), share, false_alarms, t.harmless.size());
    EXPECT_GE(share, 97.0);
}

}  // namespace fresh_forms
