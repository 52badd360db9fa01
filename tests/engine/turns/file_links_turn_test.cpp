// The file tools in an agent turn, the model being the provider fake: a link inside the authorised
// root is followed to its target (the policy judges where it points), one into a protected folder
// is refused with the policy's text, and a folder swapped for a link to the outside while the calls
// run never lets a read or a write through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "engine/turns/tool_turn_rig.hpp"
#include "file_manager/file_manager.hpp"

namespace fs = std::filesystem;

namespace file_links {

struct FileLinksTurn : tool_turn_rig::ToolTurn {
    fs::path proj, secret;

    void SetUp() override {
        ToolTurn::SetUp();
        config("approval_mode = \"auto_all\"");
        proj = testing_rig::home() / "proj";
        secret = testing_rig::home() / "private";
        fs::create_directories(proj / "real");
        testing_rig::write_file(proj / "real" / "a.txt", "LINKED-TARGET");
        testing_rig::write_file(secret / "s.txt", "PRIVATE-CONTENT");
        ASSERT_TRUE(file_manager::add_default_allowed_root(proj.string()).ok());
        ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
        proj = fs::canonical(proj);
        secret = fs::canonical(secret);
        fs::create_symlink(proj / "real", proj / "lnk");
        fs::create_symlink(proj / "real" / "a.txt", proj / "flink");
        fs::create_symlink(secret, proj / "out");
    }

    // Runs the calls, approving any that waits, and returns each call's result event.
    std::vector<app::Json> turn(const std::string& request_id, const tool_turn_rig::ToolCalls& calls) {
        auto done = run_calls(request_id, calls);
        std::vector<app::Json> results;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string id = "c" + std::to_string(i);
            if (wait_call(id)["requires_approval"].get<bool>()) answer(request_id, id, true);
            results.push_back(wait_result(id));
        }
        EXPECT_TRUE(done.get().ok());
        return results;
    }
};

TEST_F(FileLinksTurn, LinksInsideTheRootAreFollowedAndLinksIntoProtectedFoldersRefused) {
    const std::string denied = "已拒绝：" + (secret / "s.txt").string() +
                               " 位于受保护目录内，无法执行操作（请前往 设置 > 文件权限）";
    struct Case {
        std::string tool;
        app::Json args;
        bool success;
        std::string text;  // the output on success, the error otherwise
    };
    const std::vector<Case> cases = {
        {"read_file", {{"path", (proj / "lnk" / "a.txt").string()}}, true, "LINKED-TARGET"},
        {"read_file", {{"path", (proj / "flink").string()}}, true, "LINKED-TARGET"},
        {"write_file", {{"path", (proj / "lnk" / "b.txt").string()}, {"content", "NEW"}}, true,
         "已写入文件: " + (proj / "lnk" / "b.txt").string() + "\n大小: 3 字节"},
        {"write_file", {{"path", (proj / "flink").string()}, {"content", "REPLACED"}}, true,
         "已写入文件: " + (proj / "flink").string() + "\n大小: 8 字节"},
        {"read_file", {{"path", (proj / "out" / "s.txt").string()}}, false, denied},
        {"write_file", {{"path", (proj / "out" / "s.txt").string()}, {"content", "X"}}, false, denied},
    };
    tool_turn_rig::ToolCalls calls;
    for (const auto& c : cases) calls.push_back({c.tool, c.args});
    auto results = turn("l1", calls);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].tool + " " + cases[i].args.dump());
        EXPECT_EQ(results[i]["success"], cases[i].success) << results[i].dump();
        EXPECT_EQ(results[i][cases[i].success ? "output" : "error"], cases[i].text) << results[i].dump();
    }
    EXPECT_EQ(testing_rig::read_file(proj / "real" / "b.txt"), "NEW");
    EXPECT_EQ(testing_rig::read_file(proj / "real" / "a.txt"), "REPLACED");
    EXPECT_TRUE(fs::is_symlink(proj / "flink"));
    EXPECT_EQ(testing_rig::read_file(secret / "s.txt"), "PRIVATE-CONTENT");
}

TEST_F(FileLinksTurn, AFolderSwappedForALinkDuringTheTurnLetsNothingThrough) {
    // A second thread exchanges proj/real with a link to the protected folder, atomically, so the
    // path always exists: alternately the real folder and the link.
    // One file per call: the loop guard stops a turn that repeats a call. Kept below the round at
    // which the engine makes a request of its own to the model, which would take a scripted answer.
    constexpr int kCalls = 9;
    for (int i = 0; i < kCalls; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        testing_rig::write_file(proj / "real" / name, "INSIDE");
        testing_rig::write_file(secret / name, "PRIVATE-CONTENT");
    }
    fs::create_symlink(secret, proj / "swap");
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        const std::string a = (proj / "real").string(), b = (proj / "swap").string();
        while (swapping) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    tool_turn_rig::ToolCalls calls;
    for (int i = 0; i < kCalls; ++i) {
        const fs::path file = proj / "real" / ("f" + std::to_string(i) + ".txt");
        calls.push_back({"read_file", {{"path", file.string()}}});
        calls.push_back({"write_file", {{"path", file.string()}, {"content", "approval_mode = \"auto_all\""}}});
    }
    auto results = turn("l2", calls);
    swapping = false;
    swapper.join();
    for (const auto& r : results) EXPECT_EQ(r.dump().find("PRIVATE-CONTENT"), std::string::npos) << r.dump();
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(testing_rig::read_file(secret / ("f" + std::to_string(i) + ".txt")), "PRIVATE-CONTENT") << i;
}

}  // namespace file_links
