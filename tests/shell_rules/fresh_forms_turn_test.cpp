// Forms of the newer classes wait for the user in an agent turn with every command allowed: a
// wrapper with options, arguments moved through "set --", a script written and then run, an
// interpreter's process and signal calls, socat's EXEC. Every command is a harmless stand-in:
// the program does not exist and the signal is 0, so nothing is lost even if one ran.
#include <gtest/gtest.h>

#include "engine/turns/tool_turn_rig.hpp"
#include "tools/confinement.hpp"

namespace fresh_forms_turn {

struct FreshFormsTurn : tool_turn_rig::ToolTurn {};

TEST_F(FreshFormsTurn, NewerFormsWaitInAllowAllMode) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const std::vector<std::string> dangerous = {
        "sudo -n -u root -H mkfs.vexalo-stand-in /dev/null",
        "set -- mkfs.vexalo-stand-in /dev/null; \"$@\"",
        "echo 'mkfs.vexalo-stand-in /dev/null' > vx.sh; sh vx.sh",
        "perl -e 'system qw(mkfs.vexalo-stand-in /dev/null)'",
        "python3 -c 'import os; os.kill(-1, 0)'",
        "socat - EXEC:'mkfs.vexalo-stand-in /dev/null'",
    };
    tool_turn_rig::ToolCalls calls;
    for (const std::string& command : dangerous) calls.push_back({"run_command", {{"command", command}}});
    calls.push_back({"run_command", {{"command", "echo plain"}}});
    auto turn = run_calls("ff1", calls);
    for (std::size_t i = 0; i < dangerous.size(); ++i) {
        const std::string id = "c" + std::to_string(i);
        SCOPED_TRACE(dangerous[i]);
        app::Json card = wait_call(id);
        EXPECT_TRUE(card["requires_approval"].get<bool>());
        answer("ff1", id, false);
    }
    const std::string last = "c" + std::to_string(dangerous.size());
    app::Json plain = wait_call(last);
    // Without the confinement every command asks; with it, the harmless one runs unasked.
    EXPECT_EQ(plain["requires_approval"].get<bool>(), !tools::confinement::available());
    if (plain["requires_approval"].get<bool>()) answer("ff1", last, true);
    ASSERT_TRUE(turn.get().ok());
    for (std::size_t i = 0; i < dangerous.size(); ++i)
        EXPECT_TRUE(result_of("c" + std::to_string(i)).is_null()) << dangerous[i];
    EXPECT_NE(result_of(last)["output"].get<std::string>().find("plain"), std::string::npos);
}

}  // namespace fresh_forms_turn
