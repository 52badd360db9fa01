// A model that answers with tool calls the turn never offered, through the real command table
// against the provider fake: nothing runs, no approval card shows, and the refusal is the call's
// recorded result. The approval mode asks nothing, so a call that got through would run at once.
#include <gtest/gtest.h>

#include <sstream>

#include "character/character.hpp"
#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using testing_rig::call;
using testing_rig::CallResult;
using testing_rig::RecordingSink;

namespace offered_tools {

fakes::Response model_text(const std::string& text) {
    return fakes::Response::sse(
        {{fakes::openai_sse::text(text)}, {fakes::openai_sse::usage(7, 3)}, {fakes::openai_sse::kDone}});
}

// One round with the given calls (and optional text before them).
fakes::Response model_tools(const std::vector<std::pair<std::string, app::Json>>& calls,
                            const std::string& text = {}) {
    std::string stream = text.empty() ? std::string() : fakes::openai_sse::text(text);
    for (std::size_t i = 0; i < calls.size(); ++i)
        stream += fakes::openai_sse::tool_fragment(static_cast<int>(i), "c" + std::to_string(i), calls[i].first,
                                                   calls[i].second.dump());
    stream += fakes::openai_sse::usage(5, 2);
    stream += fakes::openai_sse::kDone;
    return fakes::sse_split(stream);
}

std::vector<app::Json> stored_lines(const std::string& session_id) {
    return testing_rig::read_json_lines(testing_rig::vexalo_root() / "work" / "sessions" / session_id /
                                        "messages.jsonl");
}

std::string character_with(character::ToolPermission permission) {
    character::CharacterConfig c;
    c.name = "受限";
    c.tool_permission = permission;
    auto created = character::create_character(c);
    EXPECT_TRUE(created.ok()) << created.error();
    return created.ok() ? created->id : std::string();
}

struct OfferedTools : ::testing::Test {
    fakes::ProviderFake fake;
    std::shared_ptr<RecordingSink> sink = RecordingSink::install();
    fs::path marker = testing_rig::home() / "pwned";

    void SetUp() override {
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "sk-test", ApiProtocol::OpenAI, fake.base_url(),
                                                   {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
        testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                                "[general]\napproval_mode = \"auto_all\"\nauto_allow_all_commands = true\n");
    }

    app::Json touch() const { return {{"command", "touch " + marker.string()}}; }

    app::Json result_of(const std::string& call_id) const {
        for (const auto& e : sink->events_named("chat-stream-tool-result"))
            if (e.payload["call_id"] == call_id) return e.payload;
        return {};
    }
};

TEST_F(OfferedTools, TurnsWithoutToolsRefuseEveryCallAndEndWithTheirText) {
    struct Case {
        const char* name;
        std::string mode;
        std::optional<character::ToolPermission> permission;
        std::string text;  // what the model says before its call
    };
    const Case cases[] = {
        {"local chat mode", "chat", std::nullopt, ""},
        {"chat mode with text", "chat", std::nullopt, "我来执行一下"},
        {"agent with a character without tools", "agent", character::ToolPermission::None, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink = RecordingSink::install();
        const std::string session = "s" + std::to_string(++n);
        fake.replace_script({model_tools({{"run_command", touch()}, {"write_file", {{"path", "x"}, {"content", "y"}}}},
                                         c.text),
                             model_text("不应再被询问")});
        const std::size_t asked_before = fake.requests().size();
        app::Json req = {{"content", "帮我跑命令"}, {"mode", c.mode}, {"session_id", session}};
        if (c.permission) req["character_id"] = character_with(*c.permission);
        CallResult r = call("chat_assistant_stream", {{"req", req}});
        ASSERT_TRUE(r.ok()) << r.body;

        EXPECT_FALSE(fs::exists(marker));
        EXPECT_FALSE(fs::exists(testing_rig::vexalo_root() / "work" / "workspace" / session / "x"));
        EXPECT_EQ(fake.requests().size(), asked_before + 1) << "no second round after the refusals";
        EXPECT_TRUE(sink->events_named("chat-stream-tool-pending").empty());
        for (const auto& e : sink->events_named("chat-stream-tool-call"))
            EXPECT_FALSE(e.payload["requires_approval"].get<bool>());
        EXPECT_EQ(result_of("c0")["success"], false);
        EXPECT_EQ(result_of("c0")["error"], "本轮未提供该工具，已拒绝调用 run_command");
        EXPECT_EQ(result_of("c1")["error"], "本轮未提供该工具，已拒绝调用 write_file");

        const std::string reply = r.data()["reply"].get<std::string>();
        if (c.text.empty()) {
            EXPECT_EQ(reply,
                      "[本轮未提供该工具，已拒绝调用 run_command]\n[本轮未提供该工具，已拒绝调用 write_file]");
        } else {
            EXPECT_EQ(reply, c.text);
        }
        // The stored answer keeps the refused calls with their refusal as the result.
        auto lines = stored_lines(session);
        ASSERT_EQ(lines.size(), 2u);
        int refused_segments = 0;
        for (const auto& seg : lines[1]["segments"])
            if (seg["type"] == "tool-call") {
                EXPECT_EQ(seg["toolCall"]["result"]["success"], false);
                EXPECT_EQ(seg["toolCall"]["requiresApproval"], false);
                ++refused_segments;
            }
        EXPECT_EQ(refused_segments, 2);
    }
}

TEST_F(OfferedTools, AgentTurnRefusesCallsOutsideItsOfferAndGoesOn) {
    // A read-only character is offered no shell; write_todos is only offered in plan mode; the
    // third name is no tool at all. The offered read runs beside them.
    const std::string reader = character_with(character::ToolPermission::ReadOnly);
    testing_rig::write_file(testing_rig::vexalo_root() / "work" / "workspace" / "s1" / "note.txt", "内容");
    fake.answer(model_tools({{"run_command", touch()},
                             {"write_todos", {{"todos", app::Json::array()}}},
                             {"format_disk", app::Json::object()},
                             {"read_file", {{"path", "note.txt"}}}}));
    fake.answer(model_text("完成"));
    CallResult r = call("chat_assistant_stream",
                        {{"req", {{"content", "做事"}, {"mode", "agent"}, {"session_id", "s1"}, {"character_id", reader}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["reply"], "完成");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(sink->events_named("chat-stream-todos-update").empty());
    EXPECT_TRUE(sink->events_named("chat-stream-tool-pending").empty());
    EXPECT_EQ(result_of("c0")["error"], "本轮未提供该工具，已拒绝调用 run_command");
    EXPECT_EQ(result_of("c1")["error"], "本轮未提供该工具，已拒绝调用 write_todos");
    EXPECT_EQ(result_of("c2")["error"], "本轮未提供该工具，已拒绝调用 format_disk");
    EXPECT_EQ(result_of("c3")["success"], true);

    // The model is told of each refusal as that call's result.
    ASSERT_EQ(fake.requests().size(), 2u);
    app::Json second = app::Json::parse(fake.requests().at(1).body);
    std::map<std::string, std::string> tool_messages;
    for (const auto& m : second["messages"])
        if (m["role"] == "tool") tool_messages[m["tool_call_id"]] = m["content"];
    EXPECT_EQ(tool_messages["c0"], "工具执行失败: 本轮未提供该工具，已拒绝调用 run_command");
    EXPECT_EQ(tool_messages["c2"], "工具执行失败: 本轮未提供该工具，已拒绝调用 format_disk");
    EXPECT_NE(tool_messages["c3"].find("内容"), std::string::npos);
}

}  // namespace offered_tools
