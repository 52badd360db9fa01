// "本次运行跳过同命令审批" lets the same command pass again only in the same folder. Driven through
// an agent turn against the provider fake.
#include <gtest/gtest.h>

#include "engine/turns/tool_turn_rig.hpp"
#include "file_manager/file_manager.hpp"
#include "tools/confinement.hpp"

namespace fs = std::filesystem;

namespace {

struct RunScope : tool_turn_rig::ToolTurn {};

TEST_F(RunScope, TheSameCommandApprovedInOneFolderWaitsAgainInAnother) {
    if (!tools::confinement::available()) GTEST_SKIP() << "without confinement every command waits";
    config("approval_mode = \"auto_read\"");
    const fs::path projects = testing_rig::home() / "projects";
    fs::create_directories(projects / "scratch");
    fs::create_directories(projects / "app");
    ASSERT_TRUE(file_manager::add_default_allowed_root(projects.string()).ok());
    const std::string scratch = (projects / "scratch").string(), app = (projects / "app").string();
    // The same text, spelled to the same folder another way, and in another folder.
    auto turn = run_calls(
        "rs1", {{"run_command", {{"command", "echo same"}, {"working_directory", scratch}}},
                {"run_command", {{"command", "echo same"}, {"working_directory", scratch + "/../scratch/"}}},
                {"run_command", {{"command", "echo same"}, {"working_directory", app}}}});
    ASSERT_TRUE(wait_call("c0")["requires_approval"].get<bool>());
    auto approved = testing_rig::call(
        "approve_tool_call", {{"requestId", "rs1"}, {"callId", "c0"}, {"scope", "run_same_command"}});
    ASSERT_TRUE(approved.ok()) << approved.body;
    EXPECT_FALSE(wait_call("c1")["requires_approval"].get<bool>());
    EXPECT_TRUE(wait_call("c2")["requires_approval"].get<bool>());
    answer("rs1", "c2", false);
    ASSERT_TRUE(turn.get().ok());
    EXPECT_TRUE(result_of("c2").is_null());
}

}  // namespace
