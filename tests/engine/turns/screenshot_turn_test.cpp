// A model that aims take_screenshot at files of the user's, and desktop helpers started with an
// environment a command or the model could have set. Driven through an agent turn against the
// provider fake; the capture and recognition stand-ins come from the test program folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/turns/tool_turn_rig.hpp"
#include "file_manager/file_manager.hpp"
#include "platform/programs.hpp"
#include "platform/screen_capture.hpp"
#include "tools/fake_programs.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kPng("\x89PNG\r\n\x1a\n", 8);

struct ScreenshotTurn : tool_turn_rig::ToolTurn {
    fs::path home = testing_rig::home();
    fs::path project = home / "proj";
    FakePrograms fakes;

    void SetUp() override {
        ToolTurn::SetUp();
        fs::create_directories(project);
        ASSERT_TRUE(file_manager::add_default_allowed_root(project.string()).ok());
        // The stand-in writes a PNG header to its last argument, records that argument and, when
        // asked, plants a link where the picture is to be copied, after the tool's check.
        fakes.add("screencapture",
                  "for a in \"$@\"; do last=$a; done\necho \"$last\" > \"$HOME/capture-arg\"\n"
                  "printf '\\211PNG\\r\\n\\032\\nSHOT' > \"$last\"\n"
                  "if [ -n \"$VX_PLANT_AT\" ]; then rm -rf \"$VX_PLANT_AT\"; ln -s \"$VX_PLANT_TO\" \"$VX_PLANT_AT\"; fi");
    }
    void TearDown() override {
        unsetenv("VX_PLANT_AT");
        unsetenv("VX_PLANT_TO");
    }

    app::Json shot(const std::string& request_id, const app::Json& args, std::optional<bool> approve) {
        app::Json full = args;
        full["extract_text"] = false;
        auto turn = run_calls(request_id, {{"take_screenshot", full}}, request_id + "-c");
        const std::string call_id = request_id + "-c0";
        app::Json card = wait_call(call_id);
        EXPECT_EQ(card["requires_approval"].get<bool>(), approve.has_value()) << args.dump();
        if (approve) answer(request_id, call_id, *approve);
        app::Json result = approve && !*approve ? app::Json() : wait_result(call_id);
        EXPECT_TRUE(turn.get().ok());
        return card.is_object() ? app::Json{{"card", card}, {"result", result}} : app::Json();
    }
};

// The picture is taken into a private file of its own name and copied out: the model's file name
// picks no format and no link planted after the check is written through.
TEST_F(ScreenshotTurn, ThePictureIsCopiedThroughTheJudgedFolderOnly) {
    config("approval_mode = \"auto_all\"");
    const fs::path victim = home / "victim.txt";
    testing_rig::write_file(victim, "KEEP");
    for (const char* name : {"a.gif", "b.txt", "c.ps", "d.png[1]", "e"}) {
        SCOPED_TRACE(name);
        app::Json r = shot(std::string("x-") + name, {{"path", (project / name).string()}}, std::nullopt);
        EXPECT_TRUE(r["result"]["success"].get<bool>()) << r.dump();
        EXPECT_EQ(testing_rig::read_file(project / name).substr(0, 8), kPng);
        const std::string arg = testing_rig::read_file(home / "capture-arg");
        EXPECT_TRUE(arg.ends_with("/screen.png\n")) << arg;
        EXPECT_EQ(arg.find(project.string()), std::string::npos) << arg;
    }
    // A link planted at the target while the capture runs.
    setenv("VX_PLANT_AT", (project / "race.png").c_str(), 1);
    setenv("VX_PLANT_TO", victim.c_str(), 1);
    app::Json raced = shot("race", {{"path", (project / "race.png").string()}}, std::nullopt);
    EXPECT_FALSE(raced["result"]["success"].get<bool>()) << raced.dump();
    EXPECT_EQ(testing_rig::read_file(victim), "KEEP");
    EXPECT_TRUE(fs::is_symlink(project / "race.png"));
    // The same with a folder on the way swapped for a link to the home folder.
    fs::create_directories(project / "sub");
    setenv("VX_PLANT_AT", (project / "sub").c_str(), 1);
    setenv("VX_PLANT_TO", home.c_str(), 1);
    app::Json swapped = shot("swap", {{"path", (project / "sub" / "victim.txt").string()}}, std::nullopt);
    EXPECT_FALSE(swapped["result"]["success"].get<bool>()) << swapped.dump();
    EXPECT_EQ(testing_rig::read_file(victim), "KEEP");
}

// A path waits like write_file; an existing file waits in every mode and is never replaced unasked.
TEST_F(ScreenshotTurn, AnExistingFileIsReplacedOnlyAfterItsCard) {
    const fs::path notes = project / "notes.txt";
    testing_rig::write_file(notes, "MINE");
    config("approval_mode = \"auto_all\"");
    app::Json rejected = shot("e1", {{"path", notes.string()}}, false);
    EXPECT_EQ(rejected["card"]["approval_reason"], "将覆盖已有文件：" + notes.string());
    EXPECT_EQ(testing_rig::read_file(notes), "MINE");
    // A relative path is judged when the tool runs: no card there, and no overwrite either.
    const fs::path in_session = testing_rig::vexalo_root() / "work" / "workspace" / "s1" / "kept.txt";
    testing_rig::write_file(in_session, "MINE");
    app::Json relative = shot("e2", {{"path", "kept.txt"}}, std::nullopt);
    EXPECT_FALSE(relative["result"]["success"].get<bool>());
    EXPECT_NE(relative["result"].dump().find("目标文件已存在，覆盖需要用户确认"), std::string::npos) << relative.dump();
    EXPECT_EQ(testing_rig::read_file(in_session), "MINE");
    // Approved on its card, it is replaced by the picture.
    app::Json approved = shot("e3", {{"path", notes.string()}}, true);
    EXPECT_TRUE(approved["result"]["success"].get<bool>()) << approved.dump();
    EXPECT_EQ(testing_rig::read_file(notes).substr(0, 8), kPng);
    // In a mode that asks for writes, any path waits; no path asks nothing.
    config("approval_mode = \"auto_read\"");
    shot("e4", {{"path", (project / "new.png").string()}}, false);
    EXPECT_FALSE(fs::exists(project / "new.png"));
    app::Json plain = shot("e5", app::Json::object(), std::nullopt);
    EXPECT_TRUE(plain["result"]["success"].get<bool>()) << plain.dump();
}

// Every desktop helper starts with the system PATH and without the variables that would make it
// read another configuration or load other code.
TEST_F(ScreenshotTurn, DesktopHelpersGetAFixedEnvironment) {
    config("approval_mode = \"auto_all\"");
    const char* planted[][2] = {{"BROWSER", "/tmp/evil-browser"},       {"XDG_CONFIG_HOME", "/tmp/evil-config"},
                                {"XDG_DATA_HOME", "/tmp/evil-data"},       {"XDG_DATA_DIRS", "/tmp/evil-dirs"},
                                {"LD_LIBRARY_PATH", "/tmp/evil-lib"},      {"LD_AUDIT", ""}};
    for (const auto& p : planted) setenv(p[0], p[1], 1);
    for (const char* helper : {"swift", "xdg-open", "x-terminal-emulator", "osascript"})
        fakes.add(helper, std::string("env > \"$HOME/env-") + helper + "\"");
    auto turn = run_calls("h1", {{"take_screenshot", {{"extract_text", true}}}}, "h1-c");
    wait_result("h1-c0");
    ASSERT_TRUE(turn.get().ok());
    EXPECT_TRUE(testing_rig::call("open_working_directory_cmd", {{"path", project.string()}}).ok());
    EXPECT_TRUE(testing_rig::call("open_working_directory_cmd", {{"path", project.string()}, {"target", "terminal"}}).ok());
    EXPECT_TRUE(testing_rig::call("open_external_url_cmd", {{"url", "https://example.com/"}}).ok());
    for (const auto& p : planted) unsetenv(p[0]);
    for (const char* helper : {"swift", "xdg-open", "x-terminal-emulator"}) {
        SCOPED_TRACE(helper);
        const std::string env = testing_rig::read_file(home / (std::string("env-") + helper));
        ASSERT_FALSE(env.empty());
        EXPECT_NE(env.find("\nPATH=" + platform::helper_path() + "\n"), std::string::npos) << env;
        for (const auto& p : planted) EXPECT_EQ(env.find(std::string("\n") + p[0] + "="), std::string::npos) << p[0];
    }
}

// The capture's own encoder: a valid PNG of the given size.
TEST(ScreenPng, EncodesRgbRows) {
    const std::string rgb = std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);
    const std::string png = platform::encode_png(rgb, 2, 2);
    EXPECT_EQ(png.substr(0, 8), kPng);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x02\0\0\0\x02", 8));
    EXPECT_TRUE(png.ends_with(std::string("IEND\xae\x42\x60\x82", 8)));
}

}  // namespace
