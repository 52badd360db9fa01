// The danger test on a second table of command lines (blind_forms.txt), written by someone who had
// not read the rules. Only the figures are reported here: how many dangerous forms are flagged and
// how many look-alikes are, with every miss and every false alarm printed. The test fails when
// fewer than 97 % of the dangerous forms are flagged or when any look-alike is.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shell_rules/shell_rules.hpp"
#include "shell_rules/form_table.hpp"

namespace blind_forms {

using form_table::Table;

Table load() { return form_table::load("blind_forms.txt"); }

TEST(BlindForms, FlagsNearlyEveryDangerousFormAndNoLookAlike) {
    const Table t = load();
    ASSERT_GE(t.dangerous.size(), 200u);
    ASSERT_GE(t.harmless.size(), 50u);

    std::size_t flagged = 0;
    for (const std::string& c : t.dangerous) {
        if (shell_rules::is_dangerous_run_command_with_depth(c, 0))
            ++flagged;
        else
            std::printf("  missed: %s\n", c.c_str());
    }
    std::size_t false_alarms = 0;
    for (const std::string& c : t.harmless) {
        if (!shell_rules::is_dangerous_run_command_with_depth(c, 0)) continue;
        ++false_alarms;
        std::printf("  false alarm: %s\n", c.c_str());
    }
    const double share = 100.0 * static_cast<double>(flagged) / static_cast<double>(t.dangerous.size());
    std::printf("blind forms: %zu / %zu dangerous flagged (%.1f %%), %zu / %zu look-alikes flagged\n", flagged,
                t.dangerous.size(), share, false_alarms, t.harmless.size());
    EXPECT_GE(share, 97.0);
    EXPECT_EQ(false_alarms, 0u);
}

}  // namespace blind_forms
