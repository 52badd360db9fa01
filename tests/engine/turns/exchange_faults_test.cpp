// What a finished chat turn stores when the stored record is behind the log or the disk is full,
// through the real command table against the provider fake: the count recounted from the log, and
// a question never stored without its answer.
#include <gtest/gtest.h>

#include <fstream>

#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/disk_faults.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using testing_rig::call;

namespace exchange_faults {

fs::path session_folder(const std::string& id) {
    return testing_rig::vexalo_root() / "work" / "sessions" / id;
}

std::string line(const std::string& role, const std::string& content) {
    return app::Json{{"role", role}, {"content", content}}.dump() + "\n";
}

fakes::Response answer_text(const std::string& text) {
    return fakes::Response::sse({{fakes::openai_sse::text(text)}, {fakes::openai_sse::kDone}});
}

struct ExchangeFaults : ::testing::Test {
    fakes::ProviderFake fake;
    std::shared_ptr<testing_rig::RecordingSink> sink = testing_rig::RecordingSink::install();

    void SetUp() override {
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "sk-test", ApiProtocol::OpenAI, fake.base_url(),
                                                   {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        for (const char* role : {"general", "fast"})
            ASSERT_TRUE(config::settings::switch_role(role, "fake", ApiProtocol::OpenAI, "m1").ok());
    }

    testing_rig::CallResult turn(const std::string& id, const std::string& text) {
        return call("chat_assistant_stream", {{"req", {{"content", text}, {"mode", "chat"}, {"session_id", id}}}});
    }

    static std::uint32_t stored_count(const std::string& id) {
        return app::Json::parse(testing_rig::read_file(session_folder(id) / "state.json"))["message_count"];
    }
};

// A record whose count fell behind its log (a kill between the log append and the save, a failed
// save) is counted again from the log at the next exchange; the log changed by hand in between is
// seen too, and the page's window of the newest messages says how many lie before it.
TEST_F(ExchangeFaults, TheCountIsTakenFromTheLog) {
    const std::string id = "c1";
    std::string log;
    for (int i = 0; i < 5; ++i) log += line(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i));
    testing_rig::write_file(session_folder(id) / "messages.jsonl", log);
    testing_rig::write_file(session_folder(id) / "state.json", R"({"message_count": 1})");
    fake.answer(answer_text("好"));

    ASSERT_TRUE(turn(id, "一").ok());
    EXPECT_EQ(stored_count(id), 7u);
    ASSERT_TRUE(turn(id, "二").ok());
    EXPECT_EQ(stored_count(id), 9u);
    {
        std::ofstream out(session_folder(id) / "messages.jsonl", std::ios::app | std::ios::binary);
        out << line("user", "手写") << "\n" << line("assistant", "手写") << line("system", "s");
    }
    ASSERT_TRUE(turn(id, "三").ok());
    EXPECT_EQ(stored_count(id), 14u);

    auto detail = call("get_session_detail", {{"sessionId", id}, {"messageLimit", 4}});
    ASSERT_TRUE(detail.ok()) << detail.body;
    EXPECT_EQ(detail.data()["omitted_message_count"], 10);
    EXPECT_EQ(detail.data()["messages"][0]["content"], "手写");
}

// The disk fills while the exchange is stored: neither line stays, so the retry stores the
// question once, followed by its answer.
TEST_F(ExchangeFaults, AFullDiskKeepsNoQuestionWithoutItsAnswer) {
    const std::string id = "f1";
    const fs::path log = session_folder(id) / "messages.jsonl";
    const std::string before = line("user", "早") + line("assistant", "早安");
    testing_rig::write_file(log, before);
    const std::string long_answer(32 * 1024, 'x');
    fake.answer(answer_text(long_answer));
    testing_rig::CallResult full;
    {
        testing_rig::FileSizeLimit limit(before.size() + 4096);
        full = turn(id, "问题");
    }
    EXPECT_FALSE(full.ok()) << full.body;
    EXPECT_NE(full.error().find("File too large"), std::string::npos) << full.error();
    std::vector<app::Json> lines = testing_rig::read_json_lines(log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool question = lines[i]["role"] == "user";
        EXPECT_TRUE(!question || (i + 1 < lines.size() && lines[i + 1]["role"] == "assistant"))
            << "line " << i << " is a question without its answer";
    }

    ASSERT_TRUE(turn(id, "问题").ok());
    lines = testing_rig::read_json_lines(log);
    int asked = 0;
    for (const auto& l : lines) asked += l["content"] == "问题";
    EXPECT_EQ(asked, 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back()["content"], long_answer);
    EXPECT_EQ(stored_count(id), lines.size());
}

}  // namespace exchange_faults
