// The application context and the permission check of the shell's built-in commands.
#include <gtest/gtest.h>

#include <set>

#include "shell/context.hpp"

TEST(context, window_identity_and_grant) {
    shell::AppContext ctx = shell::context::inner(shell::embedded_assets());
    EXPECT_EQ(ctx.identity.product_name, "维萨洛工作台");
    // Six characters of three UTF-8 bytes each make 18, so this also pins the encoding of the
    // name.
    EXPECT_EQ(ctx.identity.product_name.size(), 18u);
    EXPECT_EQ(ctx.identity.identifier, "work.vexalo");
    EXPECT_EQ(ctx.package.version.minor, 1u);
    EXPECT_EQ(ctx.package.version.patch, 4u);
    // An assertion that stops the test, because the next line takes element 0.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const shell::WindowConfig& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "维萨洛工作台");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1200.0, 800.0));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900.0, 600.0));
    EXPECT_TRUE(w.centered);
    EXPECT_EQ(ctx.icon.size(), 4096u);
    // The set drops repeats, so equal sizes of 89 show that no command is listed twice in the
    // grant.
    std::set<std::string> unique(ctx.grant.commands.begin(), ctx.grant.commands.end());
    EXPECT_EQ(ctx.grant.commands.size(), 89u);
    EXPECT_EQ(unique.size(), 89u);
    EXPECT_NE(ctx.security.dev_csp, ctx.security.csp);
}

TEST(context, built_in_commands_are_checked_against_the_grant) {
    const shell::PermissionGrant grant = shell::context::inner(shell::embedded_assets()).grant;
    struct Case {
        const char* command;
        const char* window;
        const char* origin;
        bool allowed;
    };
    // The grant is per command, not per plugin: dialog|open passes while dialog|save does not. The
    // last four rows each change one part of the first, allowed row: the window, the origin, an
    // origin that merely begins with the allowed one, and the letter case of the plugin's name.
    // Each change alone must be enough for a refusal.
    const Case cases[] = {
        {"plugin:dialog|open", "main", "app://localhost", true},
        {"plugin:event|listen", "main", "app://localhost", true},
        {"plugin:event|unlisten", "main", "app://localhost", true},
        {"plugin:window|inner_size", "main", "app://localhost", true},
        {"plugin:dialog|message", "main", "app://localhost", false},
        {"plugin:dialog|confirm", "main", "app://localhost", false},
        {"plugin:dialog|ask", "main", "app://localhost", false},
        {"plugin:dialog|save", "main", "app://localhost", false},
        {"plugin:window|set_title", "main", "app://localhost", false},
        {"plugin:window|close", "main", "app://localhost", false},
        {"plugin:dialog|open", "other", "app://localhost", false},
        {"plugin:dialog|open", "main", "https://example.com", false},
        {"plugin:dialog|open", "main", "app://localhost.evil", false},
        {"plugin:DIALOG|open", "main", "app://localhost", false},
    };
    for (const Case& c : cases) {
        util::Status s = shell::check_permission(grant, c.command, c.window, c.origin);
        EXPECT_EQ(s.ok(), c.allowed) << c.command << " " << c.window << " " << c.origin;
        // A refusal names only the command, with the same text whether the command, the window or
        // the origin was the reason.
        if (!c.allowed) {
            EXPECT_EQ(s.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(context, semantic_versions) {
    EXPECT_TRUE(shell::parse_semver("0.1.4"));
    EXPECT_TRUE(shell::parse_semver("10.20.30"));
    // Exactly three numbers are accepted, without leading zeros, although a lone 0 is fine, as in
    // 0.1.4. A missing, extra or empty part fails, and so does a trailing space. The suffix -rc1
    // is refused too, though semantic versioning itself allows pre-release tags.
    for (const char* bad : {"", "0.1", "0.1.4.5", "01.1.4", "0.1.4-rc1", "a.b.c", "0..4", "0.1.4 "}) {
        EXPECT_FALSE(shell::parse_semver(bad)) << bad;
    }
}
