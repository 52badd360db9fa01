// A turn that fails at the model is stored as a failed reply, through the real command table
// against the provider fake: the mark on the stored line (and only there), and the summary that
// leaves such a reply out.
#include <gtest/gtest.h>

#include <sstream>

#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "session/session.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using testing_rig::call;
using testing_rig::RecordingSink;

namespace failed_replies {

std::vector<app::Json> stored_lines(const std::string& session_id) {
    return testing_rig::read_json_lines(testing_rig::vexalo_root() / "work" / "sessions" / session_id /
                                        "messages.jsonl");
}

fakes::Response unauthorized() {
    return fakes::Response::json(R"({"error":{"message":"Incorrect API key provided: sk-te***"}})", 401);
}

fakes::Response stream_text(const std::string& text) {
    return fakes::Response::sse({{fakes::openai_sse::text(text)}, {fakes::openai_sse::kDone}});
}

fakes::Response oneshot_text(const std::string& text) {
    return fakes::Response::json(app::Json{{"choices", {{{"message", {{"content", text}}}}}}}.dump());
}

struct FailedReplies : ::testing::Test {
    fakes::ProviderFake fake;
    std::shared_ptr<RecordingSink> sink = RecordingSink::install();

    void SetUp() override {
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "sk-test", ApiProtocol::OpenAI, fake.base_url(),
                                                   {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        for (const char* role : {"general", "fast"})
            ASSERT_TRUE(config::settings::switch_role(role, "fake", ApiProtocol::OpenAI, "m1").ok());
    }
};

TEST_F(FailedReplies, AModelErrorIsStoredMarkedAndAnAnswerIsNot) {
    struct Case {
        const char* command;
        std::string mode;
        fakes::Response ok_answer;
    };
    const Case cases[] = {
        {"chat_assistant_stream", "agent", stream_text("好的")},
        {"chat_assistant_stream", "chat", stream_text("好的")},
        {"chat_assistant", "chat", oneshot_text("好的")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.mode);
        const std::string session = "f" + std::to_string(++n);
        fake.replace_script({unauthorized(), c.ok_answer});
        auto failed = call(c.command, {{"req", {{"content", "你好"}, {"mode", c.mode}, {"session_id", session}}}});
        ASSERT_TRUE(failed.resolved) << failed.body;
        EXPECT_FALSE(failed.ok());
        auto answered = call(c.command, {{"req", {{"content", "再试"}, {"mode", c.mode}, {"session_id", session}}}});
        ASSERT_TRUE(answered.ok()) << answered.body;

        auto lines = stored_lines(session);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1]["role"], "assistant");
        EXPECT_EQ(lines[1]["failed"], true);
        EXPECT_NE(lines[1]["content"].get<std::string>().find("Incorrect API key"), std::string::npos);
        for (int i : {0, 2, 3}) EXPECT_FALSE(lines[i].contains("failed")) << i;

        // The history a model is shown from the stored log leaves the failed reply out.
        auto history = session::to_history_messages(session::read_session_messages(session));
        ASSERT_EQ(history.size(), 3u);
        EXPECT_EQ(history[0].content, "你好");
        EXPECT_EQ(history[1].content, "再试");
        EXPECT_EQ(history[2].content, "好的");
    }
}

TEST_F(FailedReplies, TheSameQuestionAskedAgainReplacesItsFailedExchange) {
    struct Case {
        const char* name;
        std::vector<fakes::Response> script;
        std::vector<std::string> asked;  // the questions, in order
        std::vector<std::pair<std::string, bool>> stored;  // content start and the failed mark, per line
    };
    const Case cases[] = {
        {"a retry that answers", {unauthorized(), stream_text("好的")}, {"你好", "你好"},
         {{"你好", false}, {"好的", false}}},
        {"a retry that fails again", {unauthorized(), unauthorized()}, {"你好", "你好"},
         {{"你好", false}, {"", true}}},
        {"an answered question asked again stays twice", {stream_text("好的"), stream_text("还是好的")},
         {"你好", "你好"}, {{"你好", false}, {"好的", false}, {"你好", false}, {"还是好的", false}}},
        {"only the last exchange is replaced", {unauthorized(), stream_text("在"), stream_text("好的")},
         {"你好", "在吗", "你好"}, {{"你好", false}, {"", true}, {"在吗", false}, {"在", false}, {"你好", false},
                                   {"好的", false}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = "r" + std::to_string(++n);
        fake.replace_script(c.script);
        for (const std::string& q : c.asked)
            (void)call("chat_assistant_stream",
                       {{"req", {{"content", q}, {"mode", "agent"}, {"session_id", session}}}});

        auto lines = stored_lines(session);
        ASSERT_EQ(lines.size(), c.stored.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i]["content"].get<std::string>().rfind(c.stored[i].first, 0), 0u) << i;
            EXPECT_EQ(lines[i].contains("failed"), c.stored[i].second) << i;
        }
        // The session record and its detail count what the log holds.
        auto detail = call("get_session_detail", {{"sessionId", session}, {"messageLimit", 50}});
        ASSERT_TRUE(detail.ok()) << detail.body;
        EXPECT_EQ(detail.data()["messages"].size(), c.stored.size()) << detail.body;
        EXPECT_EQ(detail.data()["info"]["message_count"], c.stored.size()) << detail.body;
    }
}

TEST_F(FailedReplies, ASummaryLeavesFailedRepliesOut) {
    std::string log;
    auto put = [&log](const std::string& role, const std::string& text, bool failed = false) {
        app::Json line{{"role", role}, {"content", text}, {"timestamp", "2026-01-01T00:00:00Z"}};
        if (failed) line["failed"] = true;
        log += line.dump() + "\n";
    };
    put("user", "第一问");
    put("assistant", "抱歉，调用模型时出现错误：HTTP 401 RAW-BODY", true);
    put("user", "第一问");
    put("assistant", "第一答");
    for (int i = 0; i < 4; ++i) {
        put("user", "问" + std::to_string(i));
        put("assistant", "答" + std::to_string(i));
    }
    const fs::path dir = testing_rig::vexalo_root() / "work" / "sessions" / "sum";
    testing_rig::write_file(dir / "messages.jsonl", log);
    testing_rig::write_file(dir / "state.json", R"({"id":"sum","message_count":12})");
    fake.answer(stream_text("摘要"));
    auto r = call("compress_session_context", {{"req", {{"session_id", "sum"}, {"keep_recent_pairs", 2}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    const std::string transcript = app::Json::parse(fake.only_request().body)["messages"][1]["content"];
    EXPECT_EQ(transcript.find("RAW-BODY"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("第一答"), std::string::npos) << transcript;
}

}  // namespace failed_replies
