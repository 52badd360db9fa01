// The platform layer: the macOS and Linux argument lists, the runner's failure texts through the
// desktop commands (fake programs on PATH), the link check and the clipboard stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/desktop_cmd.hpp"
#include "platform/platform.hpp"
#include "platform/programs.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

using app::Json;
using platform::OpenTarget;
using platform::Os;
using testing_rig::call;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// The system is passed in as an argument, so the macOS lists can be checked on another system; the
// test inspects the returned commands and starts none of them.
TEST(PlatformCommands, MacOsArgumentLists) {
    EXPECT_EQ(platform::open_url_command(Os::MacOS, "https://a/").args, Args{"https://a/"});
    struct Case {
        OpenTarget target;
        Args args;
    };
    // With FileManager the folder is the sole argument and the system picks the handler; the other
    // targets put "-a" and the application's name before it. The folder comes last in every list.
    const Case cases[] = {{OpenTarget::FileManager, {"/d"}},
                          {OpenTarget::Terminal, {"-a", "Terminal", "/d"}},
                          {OpenTarget::Warp, {"-a", "Warp", "/d"}},
                          {OpenTarget::VsCode, {"-a", "Visual Studio Code", "/d"}},
                          {OpenTarget::Cursor, {"-a", "Cursor", "/d"}}};
    for (const Case& c : cases) {
        auto cmd = platform::open_folder_command(Os::MacOS, c.target, "/d");
        EXPECT_EQ(cmd.program, "open");
        EXPECT_EQ(cmd.args, c.args);
        // On macOS the folder travels as an argument, so no working folder is set. The Linux
        // terminal further down is the opposite case: no arguments, and the folder as its working
        // folder.
        EXPECT_FALSE(cmd.working_dir);
    }
    EXPECT_EQ(platform::screen_recording_settings_command(Os::MacOS).args,
              Args{"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"});
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // without them the comma in the list would split the macro's arguments.
    EXPECT_EQ(platform::system_settings_command(Os::MacOS).args, (Args{"-b", "com.apple.systempreferences"}));
}

TEST(WebLink, CheckAndNormalise) {
    using commands::desktop_cmd::check_external_url;
    struct Case {
        const char* in;
        const char* out;  // the link handed on, or the error text
    };
    const Case cases[] = {
        {"HTTP://LOCALHOST:8080", "http://localhost:8080/"},
        {" http://127.0.0.1/a/./b/../c?q=1#f ", "http://127.0.0.1/a/c?q=1#f"},
        {"http://[0:0::1]:80/x", "http://[::1]/x"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"https://Example.COM:443/a b", "https://example.com/a%20b"},
        {"https://例子.测试/", "https://xn--fsqu00a.xn--0zwm56d/"},
        {"http://example.com", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost"},
        {"http://192.168.1.1/", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost"},
        {"http://localhost.evil.com/", "出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost"},
        {"ftp://x", "仅支持打开 http 或 https 链接"},
        {"mailto:a@b.c", "仅支持打开 http 或 https 链接"},
        {"file:///etc/passwd", "仅支持打开 http 或 https 链接"},
        {"  ", "链接不能为空"},
        {"not a link", "链接格式无效"},
        {"https://", "链接格式无效"},
        {"https://a b/", "链接格式无效"},
        {"https://x:99999/", "链接格式无效"},
    };
    for (const Case& c : cases) {
        auto r = check_external_url(c.in);
        // Link and error text share one column, so a wrongly accepted link shows up as a mismatch
        // just as a wrong message does.
        EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
    }
}

// Fake desktop programs: each call appends "--" and its arguments, one a line, to <name>.log, and
// its folder to <name>.cwd; it exits 3 when its first argument equals $FAKE_FAIL_ARG or when
// $FAKE_EXIT is set.
class DesktopCommands : public ::testing::Test {
  protected:
    // The tests compare whole log files, so each one relies on home() holding no log from an
    // earlier test.
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // once setenv changes the variable.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        bin_ = testing_rig::home() / "fakebin";
        fs::create_directories(bin_);
        for (const char* name : {"xdg-open", "x-terminal-emulator", "code", "gnome-control-center"}) {
            fs::path p = bin_ / name;
            testing_rig::write_file(
                p,
                "#!/bin/sh\nlog=\"$FAKE_LOG_DIR/${0##*/}\"\necho -- >> \"$log.log\"\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log.log\"; done\n"
                "pwd > \"$log.cwd\"\n"
                "if [ -n \"$FAKE_EXIT\" ]; then exit \"$FAKE_EXIT\"; fi\n"
                "if [ -n \"$FAKE_FAIL_ARG\" ] && [ \"$1\" = \"$FAKE_FAIL_ARG\" ]; then exit 3; fi\n");
            ::chmod(p.c_str(), 0755);
        }
        // PATH is replaced rather than extended, so a real program installed on the machine cannot
        // be found through it.
        setenv("PATH", bin_.c_str(), 1);
        // PATH alone is not enough for the fakes to be started, as HelpersOnPathAloneAreNotStarted
        // shows; this variable points the lookup at their folder.
        setenv(platform::kTestProgramDirVariable, bin_.c_str(), 1);
        setenv("FAKE_LOG_DIR", testing_rig::home().c_str(), 1);
        // Values inherited from the calling shell would make the fakes fail at random, so both
        // switches start out unset.
        unsetenv("FAKE_EXIT");
        unsetenv("FAKE_FAIL_ARG");
    }
    // The environment belongs to the whole process, so whatever is left set here would reach the
    // tests that run next.
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv(platform::kTestProgramDirVariable);
        unsetenv("FAKE_EXIT");
        unsetenv("FAKE_FAIL_ARG");
    }
    static std::string log(const std::string& name) {
        return testing_rig::read_file(testing_rig::home() / (name + ".log"));
    }

    std::string saved_path_;
    fs::path bin_;
};

TEST_F(DesktopCommands, LinksGoToXdgOpenNormalised) {
    ASSERT_TRUE(call("open_external_url_cmd", {{"url", "HTTP://LOCALHOST:8080"}}).ok());
    EXPECT_EQ(log("xdg-open"), "--\nhttp://localhost:8080/\n");
    ASSERT_TRUE(call("open_official_website_cmd").ok());
    // The log accumulates, so the second check expects the first call's entry as well as its own.
    EXPECT_EQ(log("xdg-open"), "--\nhttp://localhost:8080/\n--\nhttps://vexalo.work/\n");
    EXPECT_EQ(call("open_external_url_cmd", {{"url", "ftp://x"}}).error(), "仅支持打开 http 或 https 链接");
}

TEST_F(DesktopCommands, FoldersAndTheirFailures) {
    // The space in the name shows that the folder reaches the program as one argument: the fake
    // writes one line per argument, so a split path would give two.
    fs::path real = testing_rig::home() / "work dir";
    fs::create_directories(real);
    fs::create_symlink(real, testing_rig::home() / "link");
    std::string canonical = fs::canonical(real).string();
    // The folder is given through a symlink, but the program receives the resolved path.
    ASSERT_TRUE(call("open_working_directory_cmd",
                     {{"path", (testing_rig::home() / "link").string()}, {"target", "vscode"}})
                    .ok());
    EXPECT_EQ(log("code"), "--\n" + canonical + "\n");
    ASSERT_TRUE(call("open_working_directory_cmd", {{"path", canonical}, {"target", "terminal"}}).ok());
    EXPECT_EQ(log("x-terminal-emulator"), "--\n");
    EXPECT_EQ(testing_rig::read_file(testing_rig::home() / "x-terminal-emulator.cwd"), canonical + "\n");
    // A blank target counts as the file manager, which is xdg-open here.
    ASSERT_TRUE(call("open_working_directory_cmd", {{"path", canonical}, {"target", "  "}}).ok());
    EXPECT_EQ(log("xdg-open"), "--\n" + canonical + "\n");

    // The target is judged before the path: both calls have an empty path, yet the error names the
    // target. Names are case-sensitive, so "vscode" works and "VSCode" does not.
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", ""}, {"target", "finder"}}).error(),
              "不支持的打开方式: finder");
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", ""}, {"target", "VSCode"}}).error(),
              "不支持的打开方式: VSCode");
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", " "}}).error(), "路径不能为空");
    testing_rig::write_file(real / "f.txt", "x");
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", (real / "f.txt").string()}}).error(),
              "目标不是目录: " + canonical + "/f.txt");
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", "/no/such"}}).error(), "路径不存在: /no/such");

    // The variable is inherited by the fake, whose exit code 3 must turn up in the message.
    setenv("FAKE_EXIT", "3", 1);
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", canonical}}).error(),
              "在 Finder 打开目录失败（退出码: 3）");
    unsetenv("FAKE_EXIT");
    // SetUp creates no fake named cursor, so this is the not-found case, worded differently from a
    // program that ran and failed.
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", canonical}, {"target", "cursor"}}).error(),
              "使用 Cursor 打开目录失败：未找到命令 `cursor`。请确认已安装 Cursor。");
    fs::remove(bin_ / "x-terminal-emulator");
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", canonical}, {"target", "terminal"}}).error(),
              "使用 Terminal 打开目录失败：未找到命令 `x-terminal-emulator`。请确认已安装系统 Terminal。");
}

TEST_F(DesktopCommands, SettingsPaneFallsBackToTheSettingsApp) {
    // The fake fails when its first argument is "privacy" and succeeds without arguments. The log
    // therefore holds two calls: the pane that failed, then the plain settings application.
    setenv("FAKE_FAIL_ARG", "privacy", 1);
    ASSERT_TRUE(call("open_macos_screen_recording_settings_cmd").ok());
    EXPECT_EQ(log("gnome-control-center"), "--\nprivacy\n--\n");
    // With the program gone there is nothing to fall back to, and the error tells the user how to
    // get there by hand.
    fs::remove(bin_ / "gnome-control-center");
    EXPECT_EQ(call("open_macos_screen_recording_settings_cmd").error(),
              "打开系统设置失败：未找到命令 `gnome-control-center`。请手动前往「系统设置 > 隐私与安全性 > "
              "屏幕录制」。");
}

// A helper is taken from the system's folders, not from PATH: a program of the same name that
// the user (or a command of the agent's) can write is never started, whatever PATH says.
TEST_F(DesktopCommands, HelpersOnPathAloneAreNotStarted) {
    // PATH still names the fake folder, so the fake code would be found if PATH were consulted.
    // The expected error also needs a machine without a code program in the system's folders.
    unsetenv(platform::kTestProgramDirVariable);
    const std::string dir = fs::canonical(testing_rig::home()).string();
    EXPECT_EQ(call("open_working_directory_cmd", {{"path", dir}, {"target", "vscode"}}).error(),
              "使用 VS Code 打开目录失败：未找到命令 `code`。请确认已安装 Visual Studio Code。");
    // The fake writes its log before anything else, so a missing log means that it did not run.
    EXPECT_FALSE(fs::exists(testing_rig::home() / "code.log"));
}

TEST(Programs, OnlyFilesNobodyButRootCanChange) {
    // The fake is a working executable with mode 0755, so its refusal must come from who can
    // change it and not from a missing permission.
    const fs::path fake = testing_rig::home() / "fakebin" / "bwrap";
    testing_rig::write_file(fake, "#!/bin/sh\nexit 0\n");
    ::chmod(fake.c_str(), 0755);
    fs::create_symlink("/bin/sh", testing_rig::home() / "sh-link");
    struct Case {
        fs::path path;
        bool trusted;
    } cases[] = {
        {"/bin/sh", true},
        {testing_rig::home() / "sh-link", true},  // the file it leads to is what counts
        {fake, false},                            // in a folder the user can write
        {"/etc/passwd", false},                   // not executable
        {"/usr/bin", false},                      // not a file
        {testing_rig::home() / "missing", false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::is_root_owned_program(c.path), c.trusted) << c.path;

    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", fake.parent_path().c_str(), 1);
    // PATH now leads to the fake bwrap, yet the result must lie in /usr/bin. This needs bwrap to
    // be installed there.
    const std::optional<fs::path> bwrap = platform::system_program("bwrap");
    // PATH is restored before the assertion, because a failing ASSERT_TRUE returns at once and
    // would leave it changed.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(bwrap.has_value());
    EXPECT_EQ(bwrap->parent_path(), "/usr/bin");
    EXPECT_EQ(platform::system_program("no-such-program-xyz"), std::nullopt);
    // Joined to /usr/bin this name would lead to /usr/bin/sh, but a path is not accepted in place
    // of a plain program name.
    EXPECT_EQ(platform::system_program("../bin/sh"), std::nullopt);
}

TEST(Clipboard, HeadlessStandInKeepsTheTextAsGiven) {
    // Whitespace alone counts as empty, but the check does not alter text that passes it: the
    // blanks around "hi" survive.
    EXPECT_EQ(call("write_clipboard_text_cmd", {{"text", "\n\t"}}).error(), "文本不能为空");
    ASSERT_TRUE(call("write_clipboard_text_cmd", {{"text", "  hi  "}}).ok());
    EXPECT_EQ(platform::headless_clipboard_text(), "  hi  ");
}

TEST(WorkingDirectory, SharedAndPerSession) {
    fs::path work = testing_rig::vexalo_root() / "work" / "workspace";
    // A blank session id is treated like an absent one and gives the shared folder. " s1 " is
    // trimmed and gives a subfolder, which exists once the call returns. An id with a slash is
    // refused, as it would name a folder one level further down.
    EXPECT_EQ(call("get_working_directory", {{"sessionId", "  "}}).data(), work.string());
    EXPECT_EQ(call("get_working_directory").data(), work.string());
    EXPECT_EQ(call("get_working_directory", {{"sessionId", " s1 "}}).data(), (work / "s1").string());
    EXPECT_TRUE(fs::is_directory(work / "s1"));
    EXPECT_EQ(call("get_working_directory", {{"sessionId", "a/b"}}).error(), "会话 ID 不合法");
}

}  // namespace
