/*
 * Pins how a command line is cut into tidy segments and how one command is matched against a rule,
 * where * and ? are wildcards and a plain rule also covers the command followed by more words.
 */
#include <gtest/gtest.h>

#include "commands/shell_rules.hpp"

TEST(ShellRules, SplitsSegments) {
    EXPECT_EQ(commands::split_shell_command_segments("  ls   -la && cd x || y | z;\nw & v "),
              (std::vector<std::string>{"ls -la", "cd x", "y", "z", "w & v"}));
    EXPECT_TRUE(commands::split_shell_command_segments(" ; \n").empty());
}

TEST(ShellRules, MatchesRules) {
    struct Case {
        const char* command;
        const char* rule;
        bool match;
    };
    // The three ? against 维萨洛 show that one ? takes a whole character, not one of its nine UTF-8
    // bytes.
    const Case cases[] = {
        {"ls -la", "ls", true},
        {"lsof", "ls", false},
        {"ls -la; rm x", "ls *", false},
        {"ls -la", "LS", false},
        {"git push", "git*", true},
        {"git push origin main", "git *", true},
        {"ls -l", "ls -?", true},
        {"ls -la", "ls -?", false},
        {"git status", "git status", true},
        {"git status -s", "git status", true},
        {"git statuses", "git status", false},
        {"git", "git status", false},
        {"echo 维萨洛", "echo ???", true},
        {"ls&", "ls", true},
        {"", "ls", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::command_matches_rule(c.command, c.rule), c.match) << c.command << " / " << c.rule;
}
