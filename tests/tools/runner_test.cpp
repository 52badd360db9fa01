// The command runner, the working-directory rule and the AppleScript runner.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_env.hpp"
#include "tools/fake_programs.hpp"
#include "tools/paths.hpp"
#include "tools/arguments.hpp"
#include "tools/runner.hpp"
#include "tools/mac_tools.hpp"

namespace {

using namespace std::chrono_literals;
using tools::run_command_with_timeout_and_cancel;
using Clock = std::chrono::steady_clock;

// Hands the text to `sh -c` as one argument, so pipes, `&`, redirects and `$$` in the tests are
// worked out by the shell and not by the runner.
platform::ProgramStart sh(const std::string& command) { return {"sh", {"-c", command}, std::nullopt}; }

// Measured on the steady clock, so a change of the system time during a test cannot upset the
// limits checked below.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(Runner, FormatSize) {
    // The rows sit on both sides of each unit change. The unit is picked before rounding: 1048575
    // / 1024 is 1023.999, which prints as "1024.0 KB" and does not move up to "1.0 MB".
    std::pair<std::uint64_t, const char*> cases[] = {{0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
                                                     {1536, "1.5 KB"},     {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},
                                                     {1073741824, "1.0 GB"}, {5368709120ULL, "5.0 GB"}};
    for (auto [bytes, text] : cases) EXPECT_EQ(tools::format_size(bytes), text) << bytes;
}

TEST(Runner, TimeLimitsAndCancel) {
    auto t = Clock::now();
    // The command would sleep for 40 s, so a return within 1.5 s must come from the limit. As
    // 500ms is no whole number of seconds, the message names it in milliseconds.
    auto r = run_command_with_timeout_and_cancel(sh("sleep 40"), 500ms, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "命令执行超时（500毫秒限制）");
    EXPECT_LT(seconds_since(t), 1.5);

    // One thread sets the flag while the runner reads it, hence the atomic; shared ownership keeps
    // it alive for both. It turns true after 1 s, so the bound of 1.2 s leaves the runner about
    // 0.2 s to notice.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread setter([&] {
        std::this_thread::sleep_for(1s);
        flag->store(true);
    });
    t = Clock::now();
    r = run_command_with_timeout_and_cancel(sh("sleep 40"), 30s, flag);
    double took = seconds_since(t);
    // Joined before the ASSERT: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    setter.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "用户取消了命令执行");
    EXPECT_LT(took, 1.2);
}

// A limit of whole seconds is named in seconds, and the command runs for all of it.
TEST(Runner, WholeSecondLimit) {
    auto t = Clock::now();
    auto r = run_command_with_timeout_and_cancel(sh("sleep 40"), 2s, nullptr);
    double took = seconds_since(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "命令执行超时（2秒限制）");
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 3.0);
}

TEST(Runner, SignalsBackgroundChildrenAndEnvironment) {
    // `$$` is the shell's own process id, so the shell kills itself. Death by a signal is still a
    // result, not a runner error, and is reported as exit code -1.
    auto killed = run_command_with_timeout_and_cancel(sh("kill -9 $$"), 5s, nullptr);
    ASSERT_TRUE(killed.ok()) << killed.error();
    EXPECT_EQ(killed->exit_code, -1);

    // A background child keeps the output open; the call still ends at its limit, with the output.
    auto t = Clock::now();
    // The shell prints and exits with 0 at once, but `sleep` has inherited its output. Waiting
    // only for the end of that output would take 100 s.
    auto bg = run_command_with_timeout_and_cancel(sh("sleep 100 & echo hi"), 2s, nullptr);
    EXPECT_LT(seconds_since(t), 3.0);
    ASSERT_TRUE(bg.ok()) << bg.error();
    EXPECT_EQ(bg->stdout_text, "hi\n");
    EXPECT_EQ(bg->exit_code, 0);

    // Set in this process, from which a child normally inherits. The single search for the shorter
    // name covers both variables, and finding HOME= shows that the environment was filtered and
    // not simply emptied.
    setenv("VEXALO_MASTER_KEY", "c2VjcmV0", 1);
    setenv("VEXALO_MASTER_KEY_FILE", "/tmp/key", 1);
    auto env = run_command_with_timeout_and_cancel(sh("env; read x; echo \"stdin:$?\""), 5s, nullptr);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->stdout_text.find("VEXALO_MASTER_KEY"), std::string::npos);
    EXPECT_NE(env->stdout_text.find("HOME="), std::string::npos);
    EXPECT_NE(env->stdout_text.find("stdin:1"), std::string::npos);  // /dev/null: read sees the end at once

    // Started directly and not through `sh`: a shell would itself start well and then report the
    // unknown program as exit code 127, which is a result and not a start failure.
    auto missing = run_command_with_timeout_and_cancel({"no-such-program-xyz", {}, std::nullopt}, 5s, nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("启动命令失败: "));
}

TEST(Runner, KeepsOnlyWhatIsShownButCountsAll) {
    // The kept text stops at the limit, but counting goes on to the end. The runner must therefore
    // keep reading past 100 bytes; if it stopped, the writer would block on a full pipe and the
    // call would run into its 10 s limit.
    tools::CaptureLimits capture{100, 10};
    auto r = run_command_with_timeout_and_cancel(sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 50 /dev/zero >&2"), 10s,
                                                 nullptr, capture);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text.size(), 100u);
    EXPECT_EQ(r->stdout_bytes, 3000000u);
    EXPECT_EQ(r->stderr_bytes, 50u);
}

TEST(Runner, WorkingDirectoryRule) {
    using tools::resolve_command_working_directory;
    auto session = testing_rig::home() / "session";
    std::filesystem::create_directories(session / "sub");
    testing_rig::write_file(session / "file.txt", "x");
    std::optional<std::string> sd = session.string();

    // A blank value counts as not given and yields the session directory, while a relative one is
    // joined to that directory.
    EXPECT_EQ(resolve_command_working_directory(app::Json{{"working_directory", "   "}}, sd)->value(), session);
    EXPECT_EQ(resolve_command_working_directory(app::Json{{"working_directory", "sub"}}, sd)->value(), session / "sub");
    // A path that exists but is a file and a path that does not exist get different messages, and
    // both name the joined path, not the text as given.
    auto file = resolve_command_working_directory(app::Json{{"working_directory", "file.txt"}}, sd);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "working_directory 不是目录: " + (session / "file.txt").string());
    auto missing = resolve_command_working_directory(app::Json{{"working_directory", "nope"}}, sd);
    EXPECT_EQ(missing.error(), "working_directory 不存在: " + (session / "nope").string());
    // With no session directory the home folder is used. A session directory that does not exist
    // also falls back to home without an error, unlike a missing directory named in the arguments.
    EXPECT_EQ(resolve_command_working_directory(app::Json::object(), std::nullopt)->value(), testing_rig::home());
    EXPECT_EQ(resolve_command_working_directory(app::Json::object(), std::string("/no/such/dir"))->value(), testing_rig::home());
}

TEST(AppleScript, RunnerArgumentsAndPermissionHint) {
    FakePrograms fakes;
    auto log = testing_rig::home() / "argv.txt";
    // Appends with `>>` because there is one printf for each argument; `>` would leave just the
    // last. One argument per line shows that "a b" arrives unsplit.
    fakes.add("osascript", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                               "'; done\necho 'execution error: Not authorized to send Apple events (-1743)' >&2\nexit 1");
    auto r = tools::mac_tools::run_macos_applescript("on run argv\nend run", {"Finder", "a b"}, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "AppleScript 执行失败: execution error: Not authorized to send Apple events (-1743)\n"
              "请在「系统设置 > 隐私与安全性」中为本应用开启“自动化”和“辅助功能”权限后重试。");
    // The script travels whole as the value of `-e`, so its own line break makes it fill two lines
    // of the log; the caller's arguments follow it.
    EXPECT_EQ(testing_rig::read_file(log), "-l\nAppleScript\n-e\non run argv\nend run\nFinder\na b\n");

    // Adding the same name again replaces the earlier script. With nothing on the error output,
    // the message falls back to the exit code.
    fakes.add("osascript", "exit 1");
    EXPECT_EQ(tools::mac_tools::run_macos_applescript("x", {}, 5s).error(), "AppleScript 执行失败: 退出码: 1");
    // On success the output comes back with the spaces and the line break around it removed.
    fakes.add("osascript", "echo '  Activated: Finder  '");
    EXPECT_EQ(*tools::mac_tools::run_macos_applescript("x", {}, 5s), "Activated: Finder");

    // The match ignores case, and text without the phrase is returned unchanged.
    EXPECT_EQ(tools::mac_tools::enrich_macos_permission_hint("NOT AUTHORIZED here"),
              "NOT AUTHORIZED here\n请在「系统设置 > 隐私与安全性」中为本应用开启“自动化”和“辅助功能”权限后重试。");
    EXPECT_EQ(tools::mac_tools::enrich_macos_permission_hint("plain failure"), "plain failure");
}
