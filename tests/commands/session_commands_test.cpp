// The list, detail, page and context-statistics commands over a fixture of session folders.
#include <thread>

#include "../session/fixture.hpp"

using app::Json;
using session_test::SessionTest;
using testing_rig::call;

namespace {

// Builds one folder for each case the list has to handle: a full session, one without messages,
// one without state.json, and three entries that must not be listed.
class SessionCommandsTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        std::string ten;
        // Each message's content is its own index, so a test can tell from the text which part of
        // the file it received.
        for (int i = 0; i < 10; ++i)
            ten += Json({{"role", "user"}, {"content", std::to_string(i)}}).dump() + "\n";
        write(
            "s-new", "state.json",
            R"({"updated_at":"2025-01-01T00:00:00+00:00","message_count":10,"title":"新","character_id":"vexalo"})");
        write("s-new", "messages.jsonl", ten);
        write("s-old", "state.json", R"({"updated_at":"2024-01-01T00:00:00+00:00","character_id":"other"})");
        // This has the newest date of all, so it would head the list if the `pet_` folder were not
        // left out.
        write("pet_x", "state.json", R"({"updated_at":"2026-01-01T00:00:00+00:00"})");
        // There is no state.json here, so the count has to come from the lines. The blank one does
        // not count, which gives 3.
        write("only-msgs", "messages.jsonl",
              "{\"role\":\"user\"}\n{\"role\":\"user\"}\n\n{\"role\":\"user\"}\n");
        write("bad.name", "state.json", "{}");
        testing_rig::write_file(sessions() / "plain-file", "x");
    }
    static std::vector<std::string> ids(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["id"]);
        return out;
    }
};

TEST_F(SessionCommandsTest, ListSessionsFiltersAndPages) {
    auto r = call("list_sessions");
    ASSERT_TRUE(r.ok()) << r.body;
    // Newest first by `updated_at`, with the folder that has no state.json at the end. pet_x,
    // bad.name and the plain file are missing.
    EXPECT_EQ(ids(r.data()), (std::vector<std::string>{"s-new", "s-old", "only-msgs"}));
    const Json& only = r.data()[2];
    EXPECT_EQ(only["message_count"], 3);
    EXPECT_TRUE(only["title"].is_null());
    // An unknown title is sent as null, but these two fields are left out altogether. The detail
    // command differs: it sends `pid` as null.
    EXPECT_FALSE(only.contains("parent_session_id"));
    EXPECT_FALSE(only.contains("pid"));
    // A limit of 0 still returns one row. A cursor at the end, 3 of 3, gives an empty list and no
    // error.
    EXPECT_EQ(call("list_sessions", {{"limit", 0}}).data().size(), 1u);
    EXPECT_EQ(call("list_sessions", {{"cursor", 3}}).body, R"({"ok":true,"data":[],"error":null})");
    // The filter is trimmed. A session with no recorded character counts as vexalo, so only-msgs
    // stays and s-old, which names another, drops out.
    EXPECT_EQ(ids(call("list_sessions", {{"characterId", " vexalo "}}).data()),
              (std::vector<std::string>{"s-new", "only-msgs"}));
    EXPECT_EQ(call("list_sessions", {{"characterId", "  "}}).data().size(), 3u);
}

TEST_F(SessionCommandsTest, DetailReadsTheTail) {
    auto r = call("get_session_detail", {{"sessionId", "s-new"}, {"messageLimit", 3}});
    ASSERT_TRUE(r.ok()) << r.body;
    const Json& d = r.data();
    ASSERT_EQ(d["messages"].size(), 3u);
    // The last 3 of 10 messages are 7, 8 and 9, which leaves 7 omitted.
    EXPECT_EQ(d["messages"][0]["content"], "7");
    EXPECT_EQ(d["messages_truncated"], true);
    EXPECT_EQ(d["omitted_message_count"], 7);
    EXPECT_TRUE(d["info"]["pid"].is_null());
    EXPECT_FALSE(d["info"].contains("context_compression"));
    EXPECT_EQ(
        r.body.find(R"("messages":[{"role":"user","content":"7","timestamp":null})") != std::string::npos,
        true);
    auto all = call("get_session_detail", {{"sessionId", "s-new"}});
    EXPECT_EQ(all.data()["messages"].size(), 10u);
    EXPECT_EQ(all.data()["messages_truncated"], false);
    // The id is not trimmed here, so the leading space makes it unknown and shows up in the
    // message. `get_session_context_info` does trim its id.
    EXPECT_EQ(call("get_session_detail", {{"sessionId", " s-new"}}).error(), "会话未找到:  s-new");
}

TEST_F(SessionCommandsTest, MessagesPage) {
    // From offset 8 only messages 8 and 9 remain, however large the limit. In the next call 2 + 3
    // = 5 is short of 10, so more remain.
    auto r = call("get_session_messages_page", {{"sessionId", "s-new"}, {"offset", 8}, {"limit", 500}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["messages"].size(), 2u);
    EXPECT_EQ(r.data()["has_more"], false);
    EXPECT_EQ(call("get_session_messages_page", {{"sessionId", "s-new"}, {"offset", 2}, {"limit", 3}})
                  .data()["has_more"],
              true);
    // A negative offset is turned away by the argument reader, before the command can answer.
    EXPECT_FALSE(
        call("get_session_messages_page", {{"sessionId", "s-new"}, {"offset", -1}, {"limit", 3}}).resolved);
}

TEST_F(SessionCommandsTest, DamagedLinesAreLeftOut) {
    // Of the four lines, the one with a repeated key and the one holding an array are dropped. The
    // 20000-character message must come back whole.
    write("s-new", "messages.jsonl",
          "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":\"user\",\"role\":\"x\"}\n[1,2]\n" +
              Json({{"role", "assistant"}, {"content", std::string(20000, 'z')}}).dump() + "\n");
    // Null stands for leaving the limit out, so both the full read and the limited read must skip
    // the same lines.
    for (auto limit : {Json(nullptr), Json(5)}) {
        Json args = {{"sessionId", "s-new"}};
        if (!limit.is_null()) args["messageLimit"] = limit;
        auto msgs = call("get_session_detail", args).data()["messages"];
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[1]["content"].get<std::string>().size(), 20000u);
    }
}

TEST_F(SessionCommandsTest, ContextInfoSumsUsageAfterTheCompression) {
    // Only whole numbers count. Prompt tokens give 10 + 5 + 1 = 16; for completion tokens the
    // string "12" and the fraction 2.5 are ignored, which leaves 3.
    write("c", "messages.jsonl",
          R"({"role":"user","content":"a"})"
          "\n"
          R"({"role":"assistant","content":"b","usage_prompt_tokens":10,"usage_completion_tokens":"12"})"
          "\n"
          R"({"role":"assistant","content":"c","usage_prompt_tokens":5,"usage_completion_tokens":2.5})"
          "\n"
          R"({"role":"assistant","content":"d","usage_prompt_tokens":1,"usage_completion_tokens":3})"
          "\n");
    auto before = call("get_session_context_info", {{"sessionId", " c "}});
    ASSERT_TRUE(before.ok()) << before.body;
    EXPECT_EQ(before.body,
              R"({"ok":true,"data":{"total_prompt_tokens":16,"total_completion_tokens":3,)"
              R"("total_tokens":19,"message_count":4,"has_compression":false,"compression_summary":null,)"
              R"("compressed_up_to_message_index":null,"compressed_at":null},"error":null})");
    // The first two messages are now covered by the summary, so the 10 prompt tokens of "b" drop
    // out: 100 + 5 + 1 = 106. The message count still covers the whole file.
    ASSERT_TRUE(
        session::update_context_compression("c", {"sum", 2, "2025-01-01T00:00:00+00:00", 100, std::nullopt})
            .ok());
    // The compression's tokens count towards the prompt's.
    EXPECT_EQ(call("get_session_context_info", {{"sessionId", "c"}}).body,
              R"({"ok":true,"data":{"total_prompt_tokens":106,"total_completion_tokens":3,)"
              R"("total_tokens":109,"message_count":4,"has_compression":true,"compression_summary":"sum",)"
              R"("compressed_up_to_message_index":2,"compressed_at":"2025-01-01T00:00:00+00:00"},"error":null})");
    EXPECT_EQ(call("get_session_context_info", {{"sessionId", "  "}}).error(), "session_id 不能为空");
    EXPECT_EQ(call("get_session_context_info", {{"sessionId", "x"}}).error(), "会话未找到: x");
}

// The list is a 20-second cache: a folder made by hand appears only once it has expired.
TEST_F(SessionCommandsTest, HandMadeFolderAppearsAfterTheListExpires) {
    // This first call fills the cache, so it has to come before the folder is written.
    ASSERT_EQ(call("list_sessions").data().size(), 3u);
    write("later", "state.json", R"({"updated_at":"2030-01-01T00:00:00+00:00"})");
    EXPECT_EQ(call("list_sessions").data().size(), 3u);
    // Just over the 20 seconds, so the next call has to read the folders again. The 2030 date then
    // puts the new session first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20100));
    EXPECT_EQ(call("list_sessions").data()[0]["id"], "later");
}

}  // namespace
