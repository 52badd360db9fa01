// Pet sub-agents inside a streamed turn against the provider fake: the pet's own tool calls and
// questions, its hidden session, the limits, and the access rules it shares with the turn.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "character/character.hpp"
#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "tools/fake_programs.hpp"

namespace fs = std::filesystem;
using testing_rig::call;
using testing_rig::CallResult;
using testing_rig::RecordingSink;

namespace {

fakes::Response pet_text_answer(const std::string& text) {
    return fakes::sse_split(fakes::openai_sse::text(text) + fakes::openai_sse::kDone);
}

fakes::Response pet_tool_answer(const std::string& id, const std::string& name, const app::Json& args) {
    return fakes::sse_split(fakes::openai_sse::tool_fragment(0, id, name, args.dump()) +
                            fakes::openai_sse::kDone);
}

app::Json messages_of(const fakes::RecordedRequest& r) {
    return app::Json::parse(r.body)["messages"];
}

std::string pet_config(const std::string& general) {
    return "[general]\n" + general +
           "\n[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"Fox Scout\"\nenabled = false\n"
           "[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"Fox Scout\"\nenabled = true\ndescription = "
           "\"侦察\"\n";
}

struct Pets : ::testing::Test {
    fakes::ProviderFake fake;
    std::shared_ptr<RecordingSink> sink = RecordingSink::install();

    void SetUp() override {
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "k", ApiProtocol::OpenAI, fake.base_url(),
                                                   {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
        testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                                pet_config("approval_mode = \"auto_all\""));
    }

    std::future<CallResult> start(app::Json req) {
        return std::async(std::launch::async, [req] {
            return call("chat_assistant_stream", {{"req", req}}, std::chrono::seconds(90));
        });
    }

    // The output of the turn's call_pet call, as the main model received it in its next request.
    app::Json pet_tool_message(std::size_t request_index) const {
        return messages_of(fake.requests().at(request_index)).back();
    }
};

TEST_F(Pets, PetRunsItsToolAndReportsBack) {
    FakePrograms fakes;  // an osascript on PATH: the application-control tools are offered too
    fakes.add("osascript", "exit 0");
    fake.answer(pet_tool_answer("p1", "call_pet", {{"pet_id", "Fox Scout"}, {"task", "看看目录"}}));
    fake.answer(pet_tool_answer("pt1", "run_command", {{"command", "echo pet"}}));
    fake.answer(pet_text_answer("  目录里有 pet  "));
    fake.answer(pet_text_answer("主流程完成"));
    CallResult r = call(
        "chat_assistant_stream",
        {{"req", {{"content", "派宠物"}, {"mode", "agent"}, {"request_id", "rp"}, {"session_id", "s1"}}}});
    ASSERT_TRUE(r.ok()) << r.body;

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The pet's first request: its own prompt, the sub-task, and 24 tools.
    app::Json pet_request = app::Json::parse(requests[1].body);
    EXPECT_EQ(pet_request["tools"].size(), 24u);
    EXPECT_EQ(pet_request["messages"][0]["content"].get<std::string>().rfind(
                  "你是维萨洛的宠物子 Agent「Fox Scout」(ID: fox_scout)。", 0),
              0u);
    EXPECT_EQ(
        pet_request["messages"].back()["content"].get<std::string>().rfind("子任务：看看目录\n请直接返回", 0),
        0u);

    auto call_events = sink->events_named("chat-stream-pet-tool-call");
    ASSERT_EQ(call_events.size(), 1u);
    EXPECT_EQ(
        call_events[0].raw,
        R"({"request_id":"rp","call_id":"p1","pet_id":"fox_scout","tool_call_id":"pt1","tool_name":"run_command","tool_arguments":"{\"command\":\"echo pet\"}"})");
    auto result_events = sink->events_named("chat-stream-pet-tool-result");
    ASSERT_EQ(result_events.size(), 1u);
    EXPECT_EQ(result_events[0].payload["success"], true);

    app::Json output = app::Json::parse(pet_tool_message(3)["content"].get<std::string>());
    EXPECT_EQ(output.dump(), app::Json({{"model", "m1"},
                                        {"pet_id", "fox_scout"},
                                        {"pet_name", "Fox Scout"},
                                        {"pet_session_id", "pet_s1_fox_scout"},
                                        {"reply", "目录里有 pet"}})
                                 .dump());
    EXPECT_EQ(
        pet_tool_message(3)["content"].get<std::string>().rfind(R"({"pet_id":"fox_scout","pet_name")", 0),
        0u);

    std::istringstream log(testing_rig::read_file(testing_rig::vexalo_root() / "work" / "sessions" /
                                                  "pet_s1_fox_scout" / "messages.jsonl"));
    std::vector<app::Json> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(app::Json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["content"].get<std::string>().rfind("子任务：", 0), 0u);

    CallResult listed = call("list_sessions", app::Json::object());
    ASSERT_TRUE(listed.resolved) << listed.body;
    EXPECT_EQ(listed.body.find("pet_s1_fox_scout"), std::string::npos);
}

TEST_F(Pets, ArgumentsAndUnknownPets) {
    fake.answer(pet_tool_answer("p1", "call_pet", {{"pet_id", "!!!"}, {"task", "x"}}));
    fake.answer(pet_tool_answer("p2", "call_pet", {{"pet_id", "sleepy"}, {"task", "x"}}));
    fake.answer(pet_text_answer("完"));
    ASSERT_TRUE(call("chat_assistant_stream", {{"req", {{"content", "x"}, {"mode", "agent"}}}}).ok());
    auto results = sink->events_named("chat-stream-tool-result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].payload["error"], "call_pet 参数 pet_id 不能为空");
    EXPECT_EQ(results[1].payload["error"], "未找到可用宠物: sleepy");
}

TEST_F(Pets, QuestionsGoToTheUser) {
    fake.answer(pet_tool_answer("p1", "call_pet", {{"pet_id", "fox_scout"}, {"task", "整理"}}));
    fake.answer(pet_text_answer("先确认：[PET_CLARIFY]哪个目录？[/PET_CLARIFY]"));
    fake.answer(pet_text_answer("整理好了"));
    fake.answer(pet_text_answer("完"));
    auto turn = start({{"content", "x"}, {"mode", "agent"}, {"request_id", "rq"}, {"session_id", "s2"}});
    ASSERT_TRUE(sink->wait_for("chat-stream-pet-clarification"));
    EXPECT_EQ(sink->events_named("chat-stream-pet-clarification").at(0).raw,
              R"({"request_id":"rq","call_id":"p1","pet_id":"fox_scout","pet_name":"Fox Scout","question":"哪个目录？"})");
    // Only the pet registry answers a pet's question.
    EXPECT_FALSE(
        call("respond_to_clarification", {{"requestId", "rq"}, {"callId", "p1"}, {"response", "src"}}).ok());
    EXPECT_TRUE(
        call("respond_to_pet_clarification", {{"requestId", "rq"}, {"callId", "p1"}, {"response", "src"}})
            .ok());
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(messages_of(fake.requests().at(2))
                  .back()["content"]
                  .get<std::string>()
                  .rfind("用户回复：src\n\n请基于用户的回复继续完成任务。", 0),
              0u);
}

TEST_F(Pets, SixteenthToolRoundEndsTheRun) {
    fake.answer(pet_tool_answer("p1", "call_pet", {{"pet_id", "fox_scout"}, {"task", "循环"}}));
    for (int i = 0; i < 16; ++i)
        fake.answer(pet_tool_answer("t" + std::to_string(i), "get_system_info", app::Json::object()));
    fake.answer(pet_text_answer("完"));
    ASSERT_TRUE(call("chat_assistant_stream", {{"req", {{"content", "x"}, {"mode", "agent"}}}}).ok());
    EXPECT_EQ(sink->events_named("chat-stream-pet-tool-call").size(), 15u);
    app::Json output =
        app::Json::parse(messages_of(fake.requests().back()).back()["content"].get<std::string>());
    EXPECT_EQ(output["reply"], "[已达到宠物工具调用上限，停止继续调用]");
}

// A pet acts for the turn: its calls wait for the same approval, and it cannot get tools the turn's
// character may not use.
// The pet's own calls, their approvals and results are stored with the call_pet call, so the
// reopened session shows what the live card showed.
TEST_F(Pets, PetCallsAreStoredWithTheCallPetCall) {
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            pet_config("approval_mode = \"auto_read\""));
    fake.answer(pet_tool_answer("p1", "call_pet", {{"pet_id", "fox_scout"}, {"task", "跑两个命令"}}));
    fake.answer(pet_tool_answer("pt1", "run_command", {{"command", "echo first"}}));
    fake.answer(pet_tool_answer("pt2", "run_command", {{"command", "echo second"}}));
    fake.answer(pet_tool_answer("pt3", "get_system_info", app::Json::object()));
    fake.answer(pet_text_answer("宠物完成"));
    fake.answer(pet_text_answer("完"));
    auto turn = start({{"content", "派宠物"}, {"mode", "agent"}, {"request_id", "rh"}, {"session_id", "sh"}});
    ASSERT_TRUE(sink->wait_for("chat-stream-tool-pending"));
    EXPECT_TRUE(call("approve_tool_call", {{"requestId", "rh"}, {"callId", "pet-p1-pt1"}}).ok());
    for (int i = 0; i < 1000 && sink->events_named("chat-stream-tool-pending").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sink->events_named("chat-stream-tool-pending").size(), 2u);
    EXPECT_EQ(sink->events_named("chat-stream-tool-pending")[1].payload["call_id"], "pet-p1-pt2");
    EXPECT_TRUE(call("reject_tool_call", {{"requestId", "rh"}, {"callId", "pet-p1-pt2"}}).ok());
    ASSERT_TRUE(turn.get().ok());

    CallResult detail = call("get_session_detail", {{"sessionId", "sh"}});
    ASSERT_TRUE(detail.ok()) << detail.body;
    const app::Json& messages = detail.data()["messages"];
    ASSERT_EQ(messages.size(), 2u);
    app::Json pet_call;
    for (const auto& segment : messages[1]["segments"])
        if (segment["type"] == "tool-call" && segment["toolCall"]["name"] == "call_pet")
            pet_call = segment["toolCall"];
    ASSERT_TRUE(pet_call.is_object()) << messages[1].dump();
    EXPECT_EQ(pet_call["status"], "done");
    const app::Json& stored = pet_call["petTools"];
    ASSERT_EQ(stored.size(), 3u) << pet_call.dump();

    struct Expected {
        std::string id, name, approval;
        bool requires_approval, success;
        std::string output_has, error;
    };
    const std::vector<Expected> expected = {
        {"pt1", "run_command", "approved", true, true, "first", ""},
        {"pt2", "run_command", "user_rejected", true, false, "", "用户拒绝了此工具调用"},
        {"pt3", "get_system_info", "", false, true, "", ""},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const app::Json& t = stored[i];
        SCOPED_TRACE(t.dump());
        EXPECT_EQ(t["toolCallId"], e.id);
        EXPECT_EQ(t["toolName"], e.name);
        EXPECT_EQ(t["status"], "done");
        EXPECT_EQ(t["requiresApproval"], e.requires_approval);
        EXPECT_EQ(t.value("approval", ""), e.approval);
        EXPECT_EQ(t["success"], e.success);
        EXPECT_NE(t["output"].get<std::string>().find(e.output_has), std::string::npos);
        EXPECT_EQ(t["error"].is_string() ? t["error"].get<std::string>() : "", e.error);
    }
    EXPECT_EQ(stored[0]["toolArguments"], R"({"command":"echo first"})");
}

TEST_F(Pets, PetCallsPassTheTurnsApprovalAndPermissions) {
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            pet_config("approval_mode = \"auto_read\""));
    fake.answer(pet_tool_answer("p1", "call_pet", {{"pet_id", "fox_scout"}, {"task", "跑命令"}}));
    fake.answer(pet_tool_answer("pt1", "run_command", {{"command", "echo pet"}}));
    fake.answer(pet_text_answer("宠物完成"));
    fake.answer(pet_text_answer("完"));
    auto turn = start({{"content", "x"}, {"mode", "agent"}, {"request_id", "ra"}});
    ASSERT_TRUE(sink->wait_for("chat-stream-tool-pending"));
    auto pending = sink->events_named("chat-stream-tool-pending").at(0).payload;
    EXPECT_EQ(pending["call_id"], "pet-p1-pt1");
    EXPECT_TRUE(call("reject_tool_call", {{"requestId", "ra"}, {"callId", "pet-p1-pt1"}}).ok());
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(
        sink->events_named("chat-stream-pet-tool-result").at(0).raw,
        R"({"request_id":"ra","call_id":"p1","pet_id":"fox_scout","tool_call_id":"pt1","tool_name":"run_command","success":false,"output":"","error":"用户拒绝了此工具调用"})");
    EXPECT_EQ(messages_of(fake.requests().at(2)).back()["content"], "工具执行失败: 用户拒绝了此工具调用");

    // A read-only character: the pet is offered no shell and a shell call is refused unrun.
    character::CharacterConfig reader;
    reader.name = "只读";
    reader.tool_permission = character::ToolPermission::ReadOnly;
    auto created = character::create_character(reader);
    ASSERT_TRUE(created.ok()) << created.error();
    std::string character_id = created->id;
    sink = RecordingSink::install();
    fakes::ProviderFake second;
    using config::types::ApiProtocol;
    ASSERT_TRUE(config::settings::add_provider("second", "k", ApiProtocol::OpenAI, second.base_url(),
                                               {config::types::ModelEntry{"m1"}}, {})
                    .ok());
    ASSERT_TRUE(config::settings::switch_role("general", "second", ApiProtocol::OpenAI, "m1").ok());
    second.answer(pet_tool_answer("p1", "call_pet", {{"pet_id", "fox_scout"}, {"task", "跑命令"}}));
    second.answer(pet_tool_answer("pt1", "run_command", {{"command", "touch pwned"}}));
    second.answer(pet_text_answer("宠物完成"));
    second.answer(pet_text_answer("完"));
    CallResult r = call("chat_assistant_stream",
                        {{"req", {{"content", "x"}, {"mode", "agent"}, {"character_id", character_id}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    app::Json pet_request = app::Json::parse(second.requests().at(1).body);
    for (const auto& t : pet_request["tools"]) EXPECT_NE(t["function"]["name"], "run_command");
    auto refused = sink->events_named("chat-stream-pet-tool-result").at(0).payload;
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["error"], "本轮未提供该工具，已拒绝调用 run_command");
    EXPECT_TRUE(sink->events_named("chat-stream-tool-pending").empty());
}

}  // namespace
