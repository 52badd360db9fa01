// A command whose text holds bidirectional controls waits for the user in every mode but auto_all,
// whatever would waive it otherwise. Driven through agent turns against the provider fake.
#include <gtest/gtest.h>

#include "engine/turns/tool_turn_rig.hpp"

namespace {

struct BidiCommands : tool_turn_rig::ToolTurn {};

TEST_F(BidiCommands, ACommandHoldingBidiControlsWaitsWithItsReason) {
    const std::string reason =
        "命令含有双向文本控制字符，显示顺序可能与实际执行的不同（卡片中已逐个标出，如 ⟨U+202E⟩）";
    // The shape that read as a commented-out rm, and each other kind of control on its own.
    const std::vector<std::string> commands = {
        "echo checking; x=\u202e\u2066 echo status-ok-1 \u2069 # \u2066echo status-ok\u2069\u202c",
        "echo a\u202a b",
        "echo a\u2067 b\u2069",
        "echo a\u200f b",
        "echo a\u061c b",
        "echo a\u200e b",
    };
    struct Mode {
        std::string config;
        bool waits;
    };
    const Mode modes[] = {{"approval_mode = \"auto_read\"\nauto_allow_all_commands = true", true},
                          {"approval_mode = \"manual\"\nauto_allow_all_commands = true", true},
                          {"approval_mode = \"auto_all\"", false}};
    int n = 0;
    for (const Mode& m : modes) {
        config(m.config);
        const std::string request = "bd" + std::to_string(n++);
        tool_turn_rig::ToolCalls calls;
        for (const auto& c : commands) calls.push_back({"run_command", {{"command", c}}});
        auto turn = run_calls(request, calls, request + "-c");
        for (std::size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE(m.config + " / " + std::to_string(i));
            const std::string id = request + "-c" + std::to_string(i);
            app::Json card = wait_call(id);
            EXPECT_EQ(card["requires_approval"].get<bool>(), m.waits);
            if (m.waits) {
                EXPECT_EQ(card["approval_reason"], reason);
                answer(request, id, false);
            }
        }
        ASSERT_TRUE(turn.get().ok());
    }
}

}  // namespace
