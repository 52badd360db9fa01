// System tools: shell commands, screenshots with the fake capture and recognition programs,
// system information, clipboard and skills.
#include <gtest/gtest.h>

#include "file_manager/file_manager.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "tools/fake_programs.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

// Arguments are serialised first, so each call passes through the tool's own JSON parsing as a
// real request would.
tools::ToolResult run(const std::string& name, const Json& args) { return tools::execute_tool(name, args.dump()); }

// Points TMPDIR at a folder inside the test home, so default screenshots and temporary script
// files land where files_ending() can count them, and replaces the capture program. A test may add
// its own `swift` or replace `screencapture` after SetUp.
class Screenshot : public ::testing::Test {
protected:
    void SetUp() override {
        temp = testing_rig::home() / "tmp";
        fs::create_directories(temp);
        // Copied into a string before setenv, which may make the pointer from getenv invalid.
        old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", temp.c_str(), 1);
        // The fake capture writes a PNG header to its last argument.
        fakes.add("screencapture", "for a in \"$@\"; do last=$a; done\nprintf '\\211PNG\\r\\n\\032\\n' > \"$last\"");
    }
    void TearDown() override { setenv("TMPDIR", old_tmp.c_str(), 1); }
    // Looks at the folder itself and not below it. The extension is compared with its dot, and the
    // order of the names is unspecified, so callers use the count or a single entry.
    std::vector<std::string> files_ending(const std::string& ext) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(temp))
            if (e.path().extension() == ext) out.push_back(e.path().filename().string());
        return out;
    }
    FakePrograms fakes;
    fs::path temp;
    std::string old_tmp;
};

}  // namespace

TEST(RunCommand, ExitCodesAndCutOutput) {
    // Commands run in the home folder here: as after an approval, it is authorised.
    ASSERT_TRUE(file_manager::add_default_allowed_root(testing_rig::home().string()).ok());
    // A non-zero exit makes the call fail, yet the report is complete: exit code, then output,
    // with the same text in both `output` and `error`.
    auto r = run("run_command", {{"command", "printf x; exit 3"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "退出码: 3\n\n标准输出:\nx");
    EXPECT_EQ(r.error, r.output);
    // A stream that printed nothing gets no heading, so a silent command reports its exit code
    // alone.
    auto ok = run("run_command", {{"command", "true"}});
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.output, "退出码: 0");
    auto err = run("run_command", {{"command", "echo oops >&2"}});
    EXPECT_EQ(err.output, "退出码: 0\n\n标准错误:\noops\n");

    // 29,998 letters and a three-byte character spanning bytes 29,999 to 30,001.
    auto cut = run("run_command", {{"command", "head -c 29998 /dev/zero | tr '\\0' a; printf '\\344\\270\\255'"}});
    // The limit is 30,000 bytes, which would split the last character after two of its three
    // bytes. The cut moves back to 29,998 so the text stays valid UTF-8, while the note gives the
    // full size, 29,998 + 3 = 30,001.
    EXPECT_EQ(cut.output, "退出码: 0\n\n标准输出:\n" + std::string(29998, 'a') + "\n\n[输出已截断，共 30001 字节]");
    // With one-byte letters the cut falls exactly on 30,000, and a single byte over the limit is
    // enough to bring the note.
    auto exact = run("run_command", {{"command", "head -c 30001 /dev/zero | tr '\\0' b"}});
    EXPECT_EQ(exact.output, "退出码: 0\n\n标准输出:\n" + std::string(30000, 'b') + "\n\n[输出已截断，共 30001 字节]");
    // The error output has its own, lower limit: of 10,005 bytes 10,000 are kept.
    auto cut_err = run("run_command", {{"command", "head -c 10005 /dev/zero | tr '\\0' e >&2"}});
    EXPECT_TRUE(cut_err.output.ends_with(std::string(10000, 'e') + "\n\n[错误输出已截断，共 10005 字节]"));

    EXPECT_EQ(*run("run_command", Json::object()).error, "缺少参数: command");
    // The JSON escape decodes to a real zero byte. A program argument ends at its first zero byte,
    // so the shell would get only `echo a`, not the command that was sent; the tool refuses it
    // instead.
    EXPECT_EQ(*tools::execute_tool("run_command", R"({"command":"echo a\u0000; rm -rf x"})").error,
              "参数 command 不能包含空字符（U+0000）");
    auto wd = run("run_command", {{"command", "pwd"}, {"working_directory", testing_rig::home().string()}});
    EXPECT_EQ(wd.output, "退出码: 0\n\n标准输出:\n" + testing_rig::home().string() + "\n");
}

TEST_F(Screenshot, DefaultPathWithFailingRecognition) {
    // The picture counts as the result: when recognition fails, the call still succeeds and
    // carries the trimmed error text in its output.
    fakes.add("swift", "echo 'Text recognition failed: boom' >&2\nexit 5");
    auto r = run("take_screenshot", Json::object());
    ASSERT_TRUE(r.success) << r.error.value_or("");
    auto pngs = files_ending(".png");
    ASSERT_EQ(pngs.size(), 1u);
    EXPECT_TRUE(pngs[0].starts_with("vexalo-screenshot-"));
    EXPECT_EQ(r.output, "截图已保存: " + (temp / pngs[0]).string() + "\n\nOCR 失败: Text recognition failed: boom");
    // The temporary recognition script must be gone after a failed run too, not just after a good
    // one.
    EXPECT_TRUE(files_ending(".swift").empty());
}

TEST_F(Screenshot, SwitchesAndRecognisedText) {
    // Two checks with separate messages: whole numbers outside 0 to 5000 get the range message,
    // while a fraction or a number in quotes is refused for its type.
    EXPECT_EQ(*run("take_screenshot", {{"wait_ms_after_minimize", 5001}}).error, "参数 wait_ms_after_minimize 必须在 0 到 5000 之间");
    EXPECT_EQ(*run("take_screenshot", {{"wait_ms_after_minimize", -1}}).error, "参数 wait_ms_after_minimize 必须在 0 到 5000 之间");
    EXPECT_EQ(*run("take_screenshot", {{"wait_ms_after_minimize", 1.5}}).error, "参数 wait_ms_after_minimize 必须是整数");
    EXPECT_EQ(*run("take_screenshot", {{"wait_ms_after_minimize", "300"}}).error, "参数 wait_ms_after_minimize 必须是整数");

    // 5000 is the highest value accepted, next to the refused 5001 above. The boolean false leaves
    // recognition out, and the output says so.
    auto skipped = run("take_screenshot", {{"extract_text", false}, {"wait_ms_after_minimize", 5000}});
    ASSERT_TRUE(skipped.success);
    EXPECT_TRUE(skipped.output.ends_with("\n\nOCR: 已跳过（extract_text=false）"));

    // The script file is the fake's first argument; it must exist while recognition runs.
    fakes.add("swift", "test -f \"$1\" || exit 9\nprintf '  第一行\\n第二行  \\n'");
    // The string "false" is not the boolean, so recognition still runs here; a wrong type is not
    // refused for this switch as it is for the waiting time.
    auto text = run("take_screenshot", {{"extract_text", "false"}});
    EXPECT_TRUE(text.output.ends_with("\n\nOCR 文本:\n第一行\n第二行")) << text.output;
    EXPECT_TRUE(files_ending(".swift").empty());

    // Two ways to fail: a non-zero exit passes on the program's error text, and an exit code of 0
    // without a file is a failure too, so the tool has to look for the file itself.
    fakes.add("screencapture", "echo 'could not create image from display' >&2\nexit 1");
    EXPECT_EQ(*run("take_screenshot", Json::object()).error, "截图失败: could not create image from display");
    fakes.add("screencapture", "exit 0");
    EXPECT_EQ(*run("take_screenshot", Json::object()).error, "截图失败: 截图命令执行成功但未生成文件");
}

TEST_F(Screenshot, TargetPathIsJudged) {
    fs::path outside = testing_rig::home() / "elsewhere";
    fs::create_directories(outside);
    // Lying inside the home folder is not enough: this folder was never authorised, so the path is
    // refused.
    auto r = run("take_screenshot", {{"path", (outside / "shot.png").string()}});
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.error->starts_with("截图保存路径未授权：")) << *r.error;
    fs::path work = testing_rig::vexalo_root() / "work" / "workspace";
    fs::create_directories(work);
    // The link sits in an allowed folder but leads out of it, to a file that does not exist yet.
    // Judging the link's own path alone would accept it, and the capture would then create
    // victim.png through the link.
    fs::create_symlink(outside / "victim.png", work / "shot.png");
    auto link = run("take_screenshot", {{"path", (work / "shot.png").string()}, {"extract_text", false}});
    EXPECT_FALSE(link.success);
    EXPECT_FALSE(fs::exists(outside / "victim.png"));
    // The folder `shots` does not exist beforehand. The fake's redirect cannot create folders, so
    // the tool must do it before the capture starts.
    auto ok = run("take_screenshot", {{"path", (work / "shots/a.png").string()}, {"extract_text", false}});
    EXPECT_TRUE(ok.success) << ok.error.value_or("");
    EXPECT_TRUE(fs::exists(work / "shots/a.png"));
}

// Without a capture stand-in the screen is read from the display itself; there is none here.
TEST(ScreenshotWithoutDisplay, SaysSoAndWritesNothing) {
    const char* display = std::getenv("DISPLAY");
    // Copied before unsetenv, and put back before the checks; a variable that was unset at the
    // start stays unset instead of becoming empty.
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    auto r = run("take_screenshot", {{"extract_text", false}});
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or(""), "截图失败: 没有可用的图形显示（未设置 DISPLAY），无法截图");
}

TEST(SystemInfo, ReportLayout) {
    auto r = run("get_system_info", Json::object());
    ASSERT_TRUE(r.success);
    // The figures differ between machines, so just the headings and the blank lines before them
    // are checked. The system and architecture are fixed, which ties this test to Linux on x86_64.
    EXPECT_TRUE(r.output.starts_with("操作系统: Linux "));
    EXPECT_NE(r.output.find("\n架构: x86_64\n"), std::string::npos);
    EXPECT_NE(r.output.find("\n\n内存:\n  总计: "), std::string::npos);
    EXPECT_NE(r.output.find("\n\n交换分区:\n  总计: "), std::string::npos);
    EXPECT_NE(r.output.find("\n\n磁盘:\n"), std::string::npos);
}

TEST(Clipboard, StandInRoundTrip) {
    // The order matters: this read comes before the first write and is an error, while reading
    // after an empty text was written succeeds and says that the clipboard is empty.
    auto none = run("read_clipboard", Json::object());
    EXPECT_FALSE(none.success);
    EXPECT_TRUE(none.error->starts_with("读取剪贴板失败: "));
    // The size is given in bytes: two characters of three bytes each make 6.
    EXPECT_EQ(run("write_clipboard", {{"text", "你好"}}).output, "已写入剪贴板，共 6 字节");
    EXPECT_EQ(run("read_clipboard", Json::object()).output, "你好");
    EXPECT_EQ(run("write_clipboard", {{"text", ""}}).output, "已写入剪贴板，共 0 字节");
    EXPECT_EQ(run("read_clipboard", Json::object()).output, "剪贴板为空");
    // The size is 49,999 + 3 = 50,002 bytes. The last character does not fit and is dropped whole,
    // leaving 49,999 letters, while the note still gives the full size.
    std::string big = std::string(49999, 'x') + "中";
    run("write_clipboard", {{"text", big}});
    EXPECT_EQ(run("read_clipboard", Json::object()).output, std::string(49999, 'x') + "\n\n[剪贴板内容已截断，共 50002 字节]");
}

TEST(Skills, ListAndLoad) {
    auto list = run("list_skills", Json::object());
    EXPECT_TRUE(list.output.starts_with("共 26 个已安装技能:\n\n- [2] 文档处理器 (document-processor) v2.0.1 | 办公协作 | 处理 Word"));
    // The identifier is matched without regard to case. This has to run before the same skill is
    // uninstalled below.
    auto doc = run("load_skill", {{"skill", "DOCUMENT-PROCESSOR"}});
    EXPECT_TRUE(doc.output.starts_with("技能: 文档处理器 (document-processor)\n版本: 2.0.1\n分类: 办公协作\n作者: vexalo\n\n# 目标"));
    EXPECT_EQ(*run("load_skill", {{"skill", "   "}}).error, "参数 skill 不能为空");
    EXPECT_EQ(*run("load_skill", {{"skill", "nothing"}}).error, "未找到技能: nothing");
    // Once uninstalled, the skill is still known, so the error differs from that for an unknown
    // name and gives its number. The lookup here is by display name, which works as well as the
    // identifier.
    ASSERT_TRUE(testing_rig::call("uninstall_plugin_cmd", {{"pluginId", "2"}}).ok());
    EXPECT_EQ(*run("load_skill", {{"skill", "文档处理器"}}).error, "技能未安装: 文档处理器 (2)。请先在插件中心安装后再使用。");
    // The installed list is emptied behind the program's back, and the very next call must show
    // it, so an earlier answer may not be reused.
    testing_rig::write_file(testing_rig::vexalo_root() / "settings" / "plugins.toml", "installed = []\n");
    EXPECT_EQ(run("list_skills", Json::object()).output, "当前没有已安装技能。请先在插件中心安装后再使用。");
}
