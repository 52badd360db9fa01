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

namespace blind_forms {

struct Table {
    std::vector<std::string> dangerous;
    std::vector<std::string> harmless;
};

Table load() {
    Table t;
    std::ifstream in(std::string(VEXALO_SOURCE_DIR) + "/tests/shell_rules/blind_forms.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[1] != ' ' || (line[0] != '+' && line[0] != '-')) continue;
        std::string command = line.substr(2);
        for (std::size_t at = command.find("<NL>"); at != std::string::npos; at = command.find("<NL>", at + 1))
            command.replace(at, 4, "\n");
        (line[0] == '+' ? t.dangerous : t.harmless).push_back(std::move(command));
    }
    return t;
}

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
