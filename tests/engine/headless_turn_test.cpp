// A turn started through the engine's interface by a caller without a window or command table
// (the scheduler's and the relay's road) sends the same events and stores the same session as the
// page's turn through `chat_assistant_stream`.
#include <gtest/gtest.h>

#include <sstream>

#include "commands/turn_reply.hpp"
#include "config/stores.hpp"
#include "engine/engine.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

fakes::Response plan_round() {
    app::Json args = {{"todos", {{{"id", "1"}, {"content", "读文件"}, {"status", "in_progress"}}}}};
    std::string stream = fakes::openai_sse::text("先列计划。");
    stream += fakes::openai_sse::tool_fragment(0, "call_1", "write_todos", args.dump());
    stream += fakes::openai_sse::usage(5, 2);
    stream += fakes::openai_sse::kDone;
    return fakes::sse_split(stream);
}

fakes::Response closing_round() {
    return fakes::sse_split(fakes::openai_sse::text("完成了。") + fakes::openai_sse::usage(7, 3) +
                            fakes::openai_sse::kDone);
}

app::Json request_json(const std::string& session_id) {
    return {{"content", "整理这个目录"},
            {"mode", "agent"},
            {"request_id", "r1"},
            {"session_id", session_id},
            {"plan_mode", true}};
}

// The stored exchange without what differs between two runs by nature: times and the session id.
std::vector<app::Json> stored_messages(const std::string& session_id) {
    fs::path path = testing_rig::vexalo_root() / "work" / "sessions" / session_id / "messages.jsonl";
    std::vector<app::Json> out;
    std::istringstream in(testing_rig::read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        app::Json m = app::Json::parse(line);
        m.erase("timestamp");
        m.erase("id");
        out.push_back(std::move(m));
    }
    return out;
}

struct NamedPayload {
    std::string name, payload;
    bool operator==(const NamedPayload&) const = default;
};

std::ostream& operator<<(std::ostream& os, const NamedPayload& e) {
    return os << e.name << " " << e.payload;
}

struct HeadlessTurn : ::testing::Test {
    fakes::ProviderFake fake;

    void SetUp() override {
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "sk-test-key-123456", ApiProtocol::OpenAI,
                                                   fake.base_url(), {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
    }
};

TEST_F(HeadlessTurn, SendsTheSameEventsAndStoresTheSameSessionAsThePageTurn) {
    // The page's road: the command table, events to the installed app sink.
    fake.answer(plan_round());
    fake.answer(closing_round());
    std::vector<NamedPayload> page_events;
    testing_rig::CallResult page;
    {
        auto recorder = testing_rig::RecordingSink::install();
        page = testing_rig::call("chat_assistant_stream", {{"req", request_json("page")}});
        for (const auto& e : recorder->events()) page_events.push_back({e.name, e.raw});
    }
    ASSERT_TRUE(page.ok()) << page.body;

    // The headless road: no command table, a collecting sink, nothing broadcast.
    fake.replace_script({plan_round(), closing_round()});
    auto recorder = testing_rig::RecordingSink::install();
    auto read = engine::read_chat_assistant_request(request_json("headless"));
    ASSERT_TRUE(read.ok()) << read.error();
    engine::CollectingSink sink;
    engine::TurnOutcome outcome = engine::run_turn({.chat = *read, .app = {}}, sink);
    EXPECT_TRUE(recorder->events().empty());

    ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.response->session_id, "headless");
    app::Json page_data = page.data();
    page_data["session_id"] = "headless";
    EXPECT_EQ(app::Json::parse(commands::to_response(outcome).data.dump()), page_data);

    std::vector<NamedPayload> headless_events;
    for (const auto& e : sink.events()) headless_events.push_back({e.name, e.payload});
    EXPECT_EQ(headless_events, page_events);
    ASSERT_GE(headless_events.size(), 4u);  // chunks, the tool call and its result, the plan, done
    EXPECT_EQ(headless_events.back().name, "chat-stream-done");

    EXPECT_EQ(stored_messages("headless"), stored_messages("page"));
    EXPECT_EQ(stored_messages("headless").size(), 2u);
    EXPECT_EQ(fake.requests().size(), 4u);
}

}  // namespace
