// Approving a call outside the allowed folders never grants "/", a top-level folder or the home
// folder: such a call is allowed once, and the card says so. Driven through agent turns against the
// provider fake.
#include <gtest/gtest.h>

#include "engine/turns/tool_turn_rig.hpp"
#include "file_manager/file_manager.hpp"

namespace fs = std::filesystem;

namespace {

struct WideGrants : tool_turn_rig::ToolTurn {
    std::vector<std::string> runtime_roots() {
        auto policy = testing_rig::call("get_file_access_policy");
        EXPECT_TRUE(policy.ok()) << policy.body;
        std::vector<std::string> out;
        for (const auto& r : policy.data()["runtime_allowed_roots"])
            out.push_back(r["path"].get<std::string>());
        return out;
    }
};

TEST_F(WideGrants, TooWideFolders) {
    const fs::path home = testing_rig::home();
    fs::create_directories(home / "projects");
    struct Case {
        fs::path dir;
        bool too_wide;
    };
    const Case cases[] = {
        {"/", true},
        {"/etc", true},
        {"/tmp", true},
        {"/usr", true},
        {"/home", true},
        {home, true},
        {home.parent_path(), true},
        {home / "projects", false},
        {"/usr/lib", false},
        {home / "projects" / "missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(file_manager::grant_too_wide(c.dir), c.too_wide) << c.dir;
}

// The shape of the report: a read below a folder that does not exist offered to grant "/", and one
// approval let every later read of any file run with no card.
TEST_F(WideGrants, ApprovingAReadBelowTheRootOrInTheHomeFolderAllowsThatCallOnly) {
    config("approval_mode = \"auto_read\"");
    const fs::path secret = testing_rig::home() / "secret-key.txt";
    testing_rig::write_file(secret, "SECRET-KEY-CONTENT");
    const std::string missing =
        "/vexalo-no-such-dir-" + testing_rig::home().filename().string() + "/笔记.txt";
    auto turn = run_calls("w1", {{"read_file", {{"path", missing}}},
                                 {"read_file", {{"path", "~/secret-key.txt"}}},
                                 {"read_file", {{"path", secret.string()}}}});
    app::Json first = wait_call("c0");
    ASSERT_TRUE(first["requires_approval"].get<bool>());
    EXPECT_EQ(first["approval_reason"], "仅允许本次调用，不授权任何目录：" + missing +
                                            "（所在目录是根目录、系统顶层目录或用户主目录，不能整体授权）");
    answer("w1", "c0", true);
    EXPECT_FALSE(wait_result("c0")["success"].get<bool>());  // the file does not exist

    app::Json second = wait_call("c1");
    ASSERT_TRUE(second["requires_approval"].get<bool>());
    EXPECT_EQ(second["approval_reason"].get<std::string>().find("允许后将授权目录"), std::string::npos);
    EXPECT_NE(second["approval_reason"].get<std::string>().find("仅允许本次调用"), std::string::npos);
    answer("w1", "c1", true);
    app::Json read = wait_result("c1");
    EXPECT_TRUE(read["success"].get<bool>()) << read.dump();
    EXPECT_EQ(read["output"], "SECRET-KEY-CONTENT");

    // Nothing was granted: the same file waits again, and rejected, it is not read.
    app::Json third = wait_call("c2");
    EXPECT_TRUE(third["requires_approval"].get<bool>());
    answer("w1", "c2", false);
    ASSERT_TRUE(turn.get().ok());
    EXPECT_TRUE(result_of("c2").is_null());
    EXPECT_TRUE(runtime_roots().empty());
    EXPECT_EQ(file_manager::check_path_access(secret).kind,
              file_manager::AccessCheckResult::NeedsAuthorization);
}

// Writing a new file a few folders below an existing folder grants that folder, which holds more
// than the file's own folder: the card says so on a line of its own.
TEST_F(WideGrants, AGrantAboveTheFilesOwnFolderIsNamedAsSuch) {
    config("approval_mode = \"auto_read\"");
    fs::create_directories(testing_rig::home().parent_path() / "wide-grant-outside");
    const fs::path outside = fs::canonical(testing_rig::home().parent_path() / "wide-grant-outside");
    testing_rig::write_file(outside / "a.txt", "A");
    auto turn = run_calls(
        "w2", {{"write_file", {{"path", (outside / "new" / "deeper" / "b.txt").string()}, {"content", "B"}}},
               {"read_file", {{"path", (outside / "a.txt").string()}}}});
    app::Json card = wait_call("c0");
    EXPECT_EQ(card["approval_reason"],
              "允许后将授权上级目录：" + outside.string() +
                  "（比所访问的文件所在目录更大，其中全部内容今后都将放行；可在文件权限中撤销）");
    answer("w2", "c0", true);
    EXPECT_TRUE(wait_result("c0")["success"].get<bool>());
    EXPECT_FALSE(wait_call("c1")["requires_approval"].get<bool>());
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(runtime_roots(), std::vector<std::string>{outside.string()});
    fs::remove_all(outside);
}

// A store written before these rules (or by hand) that grants "/", a top-level folder or the home
// folder grants nothing of it: the tab shows what is really granted, and the file is rewritten.
TEST_F(WideGrants, AStoredWideGrantIsDroppedWhenRead) {
    const fs::path home = testing_rig::home();
    fs::create_directories(home / "projects");
    const fs::path kept = fs::canonical(home / "projects");
    testing_rig::write_file(home / "notes.txt", "N");
    const fs::path store = testing_rig::vexalo_root() / "settings" / "file_roots.toml";
    testing_rig::write_file(store, "runtime_allowed_roots = [\"/\", \"/tmp\", \"" + home.string() +
                                       "\", \"~\", \"" + kept.string() + "\"]\n");
    EXPECT_EQ(runtime_roots(), std::vector<std::string>{kept.string()});
    EXPECT_EQ(file_manager::check_path_access(home / "notes.txt").kind,
              file_manager::AccessCheckResult::NeedsAuthorization);
    EXPECT_EQ(file_manager::check_path_access("/etc/hostname").kind,
              file_manager::AccessCheckResult::NeedsAuthorization);
    EXPECT_EQ(testing_rig::read_file(store).find("\"/\""), std::string::npos)
        << testing_rig::read_file(store);
    // Nor can a wide folder be registered directly.
    auto refused = file_manager::register_runtime_authorized_directory("/etc/hostname");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "授权范围过大：/etc 是根目录、系统顶层目录或用户主目录，只能逐次允许");
}

}  // namespace
