// The application-control tools through the dispatch, with a fake `osascript` on PATH that records
// its argument list and prints what the test asks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_env.hpp"
#include "tools/fake_programs.hpp"
#include "tools/tools.hpp"

namespace {

// Drives the application-control tools through tools::execute_tool while a shell script plays
// osascript. A test first installs the script with fake_osascript, which fixes its output and exit
// code, then runs tools and checks either the recorded arguments or the returned result. The log
// at argv_log links the two sides: the script appends to it, and script_args reads and deletes it,
// so a test that compares arguments calls script_args after each run. That call also fills
// last_script.
class MacTools : public ::testing::Test {
  protected:
    // The fake writes every argument followed by a NUL byte, then prints `output` and exits `code`.
    void fake_osascript(const std::string& output, int code = 0) {
        // The output text becomes the format string of the shell's printf, inside single quotes. A
        // test therefore writes "\\n" for a newline and must keep quotes and percent signs out of
        // it.
        fakes.add("osascript", "for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + argv_log.string() +
                                   "'; done\nprintf '" + output + "'\nexit " + std::to_string(code));
    }
    // The argument list of the last run, without "-l AppleScript -e <script>".
    std::vector<std::string> script_args() {
        std::vector<std::string> all;
        std::string text = std::filesystem::exists(argv_log) ? testing_rig::read_file(argv_log) : "";
        std::size_t start = 0;
        // Ending at NUL instead of splitting on it keeps empty arguments: "x", NUL, "Safari", NUL,
        // NUL gives x, Safari and an empty string.
        for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
            all.push_back(text.substr(start, nul - start));
        // The fake only appends, so without this removal the next call would return the arguments
        // of both runs.
        std::filesystem::remove(argv_log);
        // A shorter list cannot hold the fixed prefix. It goes back as it is, last_script keeps
        // its old value, and the caller's comparison shows what was there.
        if (all.size() < 4) return all;
        EXPECT_EQ(all[0], "-l");
        EXPECT_EQ(all[1], "AppleScript");
        EXPECT_EQ(all[2], "-e");
        last_script = all[3];
        return {all.begin() + 4, all.end()};
    }
    FakePrograms fakes;
    std::filesystem::path argv_log = testing_rig::home() / "osascript-argv";
    std::string last_script;
};

TEST_F(MacTools, UserTextsReachTheScriptOnlyAsArguments) {
    fake_osascript("");
    auto r = tools::execute_tool("mac_send_keystroke",
                                 R"({"text":" a ","modifiers":["shift"," command ","shift"]})");
    EXPECT_EQ(r.output, "已发送按键输入");
    // The typed text keeps its spaces, the absent app name still takes its place as an empty
    // argument, and the modifiers are trimmed and stripped of repeats in first-seen order.
    EXPECT_EQ(script_args(), (std::vector<std::string>{" a ", "", "shift,command"}));
    // This reads the script stored by the script_args call just above, so the two lines cannot
    // change places.
    EXPECT_NE(last_script.find("keystroke keyText using modifierList"), std::string::npos);

    // A null modifiers value counts as no modifiers, not as a wrong type.
    tools::execute_tool("mac_send_keystroke", R"({"text":"x","app_name":" Safari ","modifiers":null})");
    EXPECT_EQ(script_args(), (std::vector<std::string>{"x", "Safari", ""}));

    // The text closes an AppleScript string and adds a command, so it would alter the script if it
    // were pasted into the source.
    const std::string hostile = "\" & (do shell script \"touch /tmp/x\") & \"";
    tools::execute_tool("mac_open_app", app::Json{{"app_name", hostile}}.dump());
    EXPECT_EQ(script_args(), (std::vector<std::string>{hostile}));
    EXPECT_EQ(last_script.find("touch"), std::string::npos);

    tools::execute_tool("mac_click_menu_item",
                        R"({"app_name":"Finder ","menu_name":" File","item_name":"New Tab"})");
    EXPECT_EQ(script_args(), (std::vector<std::string>{"Finder", "File", "New Tab"}));
    tools::execute_tool("mac_list_menu_items", R"({"app_name":"Finder","menu_name":"Edit"})");
    EXPECT_EQ(script_args(), (std::vector<std::string>{"Finder", "Edit"}));
    tools::execute_tool("mac_get_frontmost_app", "{}");
    EXPECT_EQ(script_args(), std::vector<std::string>{});
}

TEST_F(MacTools, ArgumentErrorsNeverStartTheScript) {
    fake_osascript("");
    struct Case {
        const char* tool;
        const char* args;
        const char* error;
    };
    // Modifier names are case-sensitive, a value of the wrong type counts as missing, and the
    // first missing argument is the one named: Finder alone reports menu_name although item_name
    // is absent too.
    const Case cases[] = {
        {"mac_send_keystroke", R"({"text":"a","modifiers":["Command"]})",
         "参数 modifiers 中存在不支持的修饰键: Command"},
        {"mac_send_keystroke", R"({"text":"a","modifiers":"command"})", "参数 modifiers 必须是字符串数组"},
        {"mac_send_keystroke", R"({"text":" \t "})", "参数 text 不能为空"},
        {"mac_send_keystroke", R"({"text":5})", "缺少参数: text"},
        {"mac_click_menu_item", R"({"app_name":"Finder"})", "缺少参数: menu_name"},
        {"mac_click_menu_item", R"({"app_name":"A","menu_name":" ","item_name":"x"})",
         "参数 app_name、menu_name、item_name 均不能为空"},
        {"mac_list_menu_items", R"({"app_name":"","menu_name":"File"})",
         "参数 app_name 与 menu_name 不能为空"},
        {"mac_list_menu_items", R"({"menu_name":"File"})", "缺少参数: app_name"},
        {"mac_open_app", R"({"app_name":"  "})", "参数 app_name 不能为空"},
        {"mac_open_app", R"(["Finder"])", "缺少参数: app_name"},
        {"mac_open_app", R"({"app_name":"Fin\u0000der"})", "参数 app_name 不能包含空字符（U+0000）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        auto r = tools::execute_tool(c.tool, c.args);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, c.error);
    }
    // One check after the loop is enough, because nothing in the loop deletes the log and a start
    // in one case would still show.
    EXPECT_FALSE(std::filesystem::exists(argv_log));
}

TEST_F(MacTools, AnswersFromTheScriptOutput) {
    struct Case {
        const char* output;
        int code;
        const char* tool;
        const char* args;
        bool success;
        const char* text;
    };
    // Trimmed output is the answer when anything is left of it; otherwise the tool supplies its
    // own sentence. On a nonzero exit the printed text becomes the error detail, with the exit
    // code as fallback.
    const Case cases[] = {
        {"New\\n\\n Open \\n", 0, "mac_list_menu_items", R"({"app_name":"Finder","menu_name":"File"})", true,
         "应用: Finder\n菜单: File\n共 2 项:\n1. New\n2. Open"},
        {" \\n \\n", 0, "mac_list_menu_items", R"({"app_name":"Finder","menu_name":"File"})", true,
         "应用 Finder 的菜单 File 当前没有可见菜单项"},
        {"  \\n", 0, "mac_open_app", R"({"app_name":" Finder "})", true, "已激活应用: Finder"},
        {"Activated: Finder\\n", 0, "mac_open_app", R"({"app_name":"Finder"})", true, "Activated: Finder"},
        {"", 0, "mac_click_menu_item", R"({"app_name":"A","menu_name":"B","item_name":"C"})", true,
         "已点击菜单项: A > B > C"},
        {"Sent keystroke", 0, "mac_send_keystroke", R"({"text":"a"})", true, "Sent keystroke"},
        {"Finder\\n", 0, "mac_get_frontmost_app", "{}", true, "当前前台应用: Finder"},
        {"", 0, "mac_get_frontmost_app", "{}", true, "未检测到前台应用"},
        {"", 1, "mac_open_app", R"({"app_name":"Finder"})", false, "AppleScript 执行失败: 退出码: 1"},
        {"Menu item not found: X", 1, "mac_click_menu_item",
         R"({"app_name":"A","menu_name":"B","item_name":"X"})", false,
         "AppleScript 执行失败: Menu item not found: X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.output);
        // Output and exit code are written into the script's text, so each case installs it anew.
        fake_osascript(c.output, c.code);
        auto r = tools::execute_tool(c.tool, c.args);
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(c.success ? r.output : r.error.value_or(""), c.text);
    }
}

TEST_F(MacTools, WithoutOsascriptTheRunnerFailureIsTheAnswer) {
    const char* old = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    setenv("PATH", (testing_rig::home() / "empty-bin").c_str(), 1);
    // The fixture's program directory is a second way to find the fake, so changing PATH alone
    // would not hide it.
    unsetenv(platform::kTestProgramDirVariable);
    auto r = tools::execute_tool("mac_get_frontmost_app", "{}");
    // Both variables are put back before the checks, so a failed check cannot leave later tests
    // with the changed environment.
    setenv("PATH", saved.c_str(), 1);
    setenv(platform::kTestProgramDirVariable, fakes.dir().c_str(), 1);
    EXPECT_FALSE(r.success);
    // Only the prefix is pinned, since the rest is the runner's own message.
    EXPECT_EQ(r.error->rfind("AppleScript 执行失败: 启动命令失败: ", 0), 0u) << *r.error;
}

}  // namespace
