// force_memory_update_cmd: the session check, the answer through the driver, and the worker's choice
// of the exchange (its skip line on standard error).
#include "../session/fixture.hpp"
#include "commands/session_action_cmd.hpp"

using app::Json;
using commands::session_action_cmd::force_memory_update_worker;
using commands::session_action_cmd::ForceMemoryUpdateJob;
using session_test::SessionTest;
using testing_rig::call;

namespace {

const std::string kSkipLine = "force_memory_update: 无法提取完整的对话对，跳过记忆更新\n";

class ForceMemoryUpdateTest : public SessionTest {
  protected:
    void log(const std::string& id, const std::vector<Json>& lines) {
        std::string text;
        for (const Json& l : lines) text += l.dump() + "\n";
        write(id, "messages.jsonl", text);
    }
    static std::string run_worker(const ForceMemoryUpdateJob& job) {
        testing::internal::CaptureStderr();
        force_memory_update_worker(job);
        return testing::internal::GetCapturedStderr();
    }
};

Json msg(const std::string& role, Json content) {
    return Json{{"role", role}, {"content", std::move(content)}};
}

TEST_F(ForceMemoryUpdateTest, UnknownSessionIsRefused) {
    Json args = {{"sessionId", "nope"}, {"messageContent", "x"}, {"messageRole", "user"}};
    EXPECT_EQ(call("force_memory_update_cmd", args).body,
              R"({"ok":false,"data":null,"error":"会话不存在: nope"})");
    args["sessionId"] = " a/b";
    EXPECT_EQ(call("force_memory_update_cmd", args).error(), "会话不存在:  a/b");
    EXPECT_FALSE(call("force_memory_update_cmd", {{"sessionId", "nope"}, {"messageContent", "x"}}).resolved);
}

// A known session is answered at once, also without messages; the update itself runs detached.
TEST_F(ForceMemoryUpdateTest, KnownSessionAnswersThroughTheDriver) {
    write("s1", "state.json", R"({"title":"t"})");
    auto r = testing_rig::run_process(
        "HOME='" + testing_rig::home().string() + "' '" + (testing_rig::bin_dir() / "vexalo-ipc").string() +
        R"(' force_memory_update_cmd '{"sessionId":"s1","messageContent":"x","messageRole":"user"}')");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true,\"data\":null,\"error\":null}\n");
}

TEST_F(ForceMemoryUpdateTest, WorkerNeedsBothSidesOfTheExchange) {
    write("empty", "state.json", "{}");
    // The only assistant reply is older than the last 20 messages.
    std::vector<Json> old_reply = {msg("assistant", "早先的回答")};
    for (int i = 0; i < 20; ++i) old_reply.push_back(msg("user", "问" + std::to_string(i)));
    log("old", old_reply);
    log("mixed", {msg("user", "问题"), msg("assistant", "回答"), msg("user", Json{{"a", 1}}),
                  msg("assistant", "  \n")});
    log("users", {msg("user", "问题")});

    struct Case {
        const char* session;
        const char* role;
        const char* content;
        bool skipped;
    } cases[] = {
        {"empty", "user", "x", true},
        {"old", "user", "新问题", true},
        {"old", "assistant", "新回答", false},   // paired with the newest user message
        {"mixed", "user", "新问题", true},       // the newest reply is blank
        {"mixed", "assistant", "新回答", true},  // the newest user message is not text
        {"users", "assistant", "  ", true},
        {"users", "User", "回答", false},  // any role but "user" is the reply
        {"users", "user", "再问", true},
        {"nope", "assistant", "回答", true},  // gone since the command ran
    };
    for (const Case& c : cases) {
        std::string err = run_worker({c.session, c.content, c.role, std::nullopt});
        // A found exchange goes on to the maintenance, which fails here: no model is configured.
        if (c.skipped) {
            EXPECT_EQ(err, kSkipLine) << c.session << " " << c.role << " " << c.content;
        } else {
            EXPECT_EQ(err.rfind("force_memory_update maintenance failed: ", 0), 0u)
                << c.session << " " << c.role << " " << c.content << ": " << err;
        }
    }
}

}  // namespace
