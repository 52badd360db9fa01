// A model round that asks for too many calls, or for a call with an oversized argument, is refused
// whole before anything runs, and the turn ends saying why. Driven through agent turns against the
// provider fake.
#include <gtest/gtest.h>

#include "engine/turns/tool_turn_rig.hpp"

namespace fs = std::filesystem;

namespace {

struct RoundBounds : tool_turn_rig::ToolTurn {
    // One model answer holding every call at once.
    static fakes::Response round_of(const std::vector<std::pair<std::string, app::Json>>& calls) {
        std::string stream;
        for (std::size_t i = 0; i < calls.size(); ++i)
            stream += fakes::openai_sse::tool_fragment(static_cast<int>(i), "b" + std::to_string(i),
                                                       calls[i].first, calls[i].second.dump());
        stream += fakes::openai_sse::usage(5, 2);
        stream += fakes::openai_sse::kDone;
        return fakes::sse_split(stream);
    }

    testing_rig::CallResult turn_with(const std::string& request_id, const fakes::Response& round) {
        fake.replace_script({});
        fake.answer(round);
        fake.answer(tool_turn_rig::model_text("不该有第二轮"));
        return testing_rig::call(
            "chat_assistant_stream",
            {{"req",
              {{"content", "做事"}, {"mode", "agent"}, {"request_id", request_id}, {"session_id", "s1"}}}},
            std::chrono::seconds(90));
    }
};

TEST_F(RoundBounds, ARoundOverTheBoundsRunsNothingAndEndsTheTurnWithTheReason) {
    config("approval_mode = \"auto_all\"");
    const fs::path out = testing_rig::home() / "bounds-out";
    fs::create_directories(out);
    auto write = [&](int i, std::size_t size) {
        return std::make_pair(std::string("run_command"),
                              app::Json{{"command", "touch " + (out / ("f" + std::to_string(i))).string() +
                                                        " #" + std::string(size, 'x')}});
    };
    struct Case {
        std::string request_id;
        std::vector<std::pair<std::string, app::Json>> calls;
        std::string reason;
    };
    std::vector<std::pair<std::string, app::Json>> many, large;
    for (int i = 0; i < 65; ++i) many.push_back(write(i, 1));
    large.push_back(write(0, 1));
    large.push_back(write(1, 1100 * 1024));
    const std::size_t large_bytes = large[1].second.dump().size();
    const Case cases[] = {
        {"rb1", many, "模型在一轮中请求了 65 个工具调用，超过单轮上限 64 个，已全部拒绝，未执行任何调用"},
        {"rb2", large,
         "工具调用 run_command 的参数有 " + std::to_string(large_bytes) +
             " 字节，超过单个参数上限 1048576 字节（1 MB），本轮工具调用已全部拒绝，未执行任何调用"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_id);
        const std::size_t asked_before = fake.requests().size();
        auto r = turn_with(c.request_id, round_of(c.calls));
        ASSERT_TRUE(r.ok()) << r.body.substr(0, 2000);
        EXPECT_EQ(r.data()["reply"], "\n\n[" + c.reason + "]");
        for (const auto& e : sink->events_named("chat-stream-tool-call"))
            EXPECT_NE(e.payload["request_id"], c.request_id) << "a card was shown";
        EXPECT_EQ(fake.requests().size(), asked_before + 1);  // no further round
        EXPECT_TRUE(fs::is_empty(out));
    }
}

}  // namespace

namespace {

// Every round of a long turn first asks for a summary: those requests count toward the step limit,
// so an endless turn ends after the limit's number of model requests, not twice as many.
TEST_F(RoundBounds, SummaryRequestsCountTowardTheStepLimit) {
    config(
        "approval_mode = \"auto_all\"\nmax_steps = 3\nsummarization_max_messages = "
        "1\nsummarization_keep_recent = 1");
    fake.replace_script({});
    for (int i = 0; i < 4; ++i) {
        fake.answer(
            tool_turn_rig::model_tool("s" + std::to_string(i), "get_system_info", app::Json::object()));
        fake.answer(tool_turn_rig::model_text("摘要"));
    }
    auto r = testing_rig::call(
        "chat_assistant_stream",
        {{"req", {{"content", "做事"}, {"mode", "agent"}, {"request_id", "rb3"}, {"session_id", "s1"}}}},
        std::chrono::seconds(90));
    EXPECT_EQ(r.error(), "达到工具调用上限（3 轮）");
    // Round 1, a summary, round 2, a summary: the third round's calls pass the limit of 3.
    EXPECT_FALSE(result_of("s0").is_null());
    EXPECT_FALSE(result_of("s1").is_null());
    EXPECT_TRUE(result_of("s2").is_null());
    EXPECT_NE(r.data()["reply"].get<std::string>().find("[已达到工具调用上限（3轮），停止继续调用]"),
              std::string::npos)
        << r.data()["reply"];
}

}  // namespace
