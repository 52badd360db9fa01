// Today's message lines of every kind, byte for byte: a page turn with attachments and usage, an
// agent turn with its segments and tool calls, failed replies, a relay's exchange with its origin
// keys, and lines of a newer version read and written again. The files under stored/ were made by
// the calls below; their time stamps read as one fixed value.
#include "fixture.hpp"

#include <filesystem>
#include <regex>
#include <string>

#include "engine/chat.hpp"
#include "engine/segments.hpp"

using app::Json;
using session_test::SessionTest;

namespace {

std::filesystem::path stored(const std::string& name) {
    return std::filesystem::path(VEXALO_SOURCE_DIR) / "tests" / "session" / "stored" / name;
}

std::string fixed_times(const std::string& log) {
    static const std::regex stamp(R"re("timestamp":"[0-9T:.+\-]+")re");
    return std::regex_replace(log, stamp, "\"timestamp\":\"2026-01-02T03:04:05.678+00:00\"");
}

class MessageLinesTest : public SessionTest {
  protected:
    static void exchange(const std::string& user, const std::string& reply, std::optional<Json> extra,
                         std::optional<session::SessionSourceMetadata> source = std::nullopt) {
        session::Exchange e{.session_id = "s1",
                            .user_text = user,
                            .assistant_text = reply,
                            .project_path = {},
                            .source = std::move(source),
                            .assistant_extra = std::move(extra)};
        auto id = session::record_exchange_lending_reply(e, session::Completion::KeepOpen);
        ASSERT_TRUE(id.ok()) << id.error();
    }
};

engine::Segments agent_segments() {
    engine::Segments s;
    engine::append_persisted_text_segment(s, "先看看目录。");
    engine::upsert_persisted_tool_call(s, "r1", "c1", "list_dir", std::string(" {\"path\":\"/tmp\"} "),
                                       engine::kNoApproval);
    engine::persist_tool_result_segment(s, "r1", "c1", "list_dir", engine::kSucceeded, "a.txt\nb.txt",
                                        std::nullopt);
    engine::append_persisted_text_segment(s, "再删掉它。");
    engine::upsert_persisted_tool_call(s, "r1", "c2", "run_command", std::nullopt, engine::kNeedsApproval);
    engine::persist_tool_rejected_segment(s, "r1", "c2", "timeout", 60);
    engine::upsert_persisted_tool_call(s, "r1", "c3", "  ", std::string("{}"), engine::kNeedsApproval);
    engine::persist_tool_rejected_segment(s, "r1", "c3", "nope", std::nullopt);
    engine::upsert_persisted_tool_call(s, "r1", "c4", "read_file", std::string("{\"p\":1}"),
                                       engine::kNoApproval);
    engine::persist_tool_result_segment(s, "r1", "c4", "read_file", engine::kFailed, "",
                                        std::string("无权限"));
    engine::upsert_persisted_tool_call(s, "r1", "c5", "call_pet", std::string("{\"q\":\"x\"}"),
                                       engine::kNoApproval);
    engine::persist_pet_tool_calls(s, "r1", "c5", Json::array({{{"name", "web_search"}, {"ok", true}}}));
    engine::upsert_persisted_tool_call(s, "r1", "c6", "shell", std::nullopt, engine::kNeedsApproval);
    engine::append_persisted_text_segment(s, "完成");
    return s;
}

// Every kind of line the turns write, through the exchange recorder.
TEST_F(MessageLinesTest, TodaysLinesOfEveryKindAreWrittenByteForByte) {
    exchange(engine::user_record_content("看看这两个文件", {"/home/u/a.txt", "/home/u/b 文件.md"}),
             "好的\t\"引号\" \\ \x01 end",
             engine::merge_usage_tokens_into_extra(Json::object(), 12, 34, std::string("gpt-x")));
    exchange("做点事", "完成",
             engine::merge_usage_tokens_into_extra(
                 engine::build_persisted_assistant_segments_extra(agent_segments()), 100, std::nullopt,
                 std::string("")));
    engine::Segments text_only;
    engine::append_persisted_text_segment(text_only, "只有文字");
    exchange("只说话", "只有文字",
             engine::merge_usage_tokens_into_extra(
                 engine::build_persisted_assistant_segments_extra(text_only), std::nullopt, 7, std::nullopt));
    exchange("会失败的问题", "模型出错", session::with_failed_mark(std::nullopt));
    exchange("另一个", "超时", session::with_failed_mark(Json{{"model", "m"}, {"usage_prompt_tokens", 3}}));
    session::SessionSourceMetadata relay{" feishu ",          std::string("  "),    std::string(" lark"),
                                         std::string("oc_1"), std::string("om_2 "), std::nullopt};
    exchange(
        "来自群聊", "收到",
        Json{{"source", "other"}, {"source_direction", "x"}, {"model", "m2"}, {"usage_completion_tokens", 5}},
        relay);
    relay.source_event_id = "ev_9";
    relay.unlisted_sender = true;
    exchange("陌生人", "你好", std::nullopt, relay);
    EXPECT_EQ(fixed_times(read("s1", "messages.jsonl")),
              testing_rig::read_file(stored("messages_turns.jsonl")));
}

// Lines read and written again: a fork's copy keeps every key (a newer version's too) in its own
// order, and the messages' answer gives the same keys.
TEST_F(MessageLinesTest, ReadLinesAreWrittenAgainWithEveryKeyKept) {
    for (const char* name : {"messages_turns.jsonl", "messages_newer.jsonl"}) {
        SCOPED_TRACE(name);
        session::clear_all_caches();
        write("s1", "messages.jsonl", testing_rig::read_file(stored(name)));
        std::string copied;
        app::OrderedJson answer = app::OrderedJson::array();
        for (const auto& m : session::read_session_messages("s1")) {
            auto line = session::write_session_message(m);
            ASSERT_TRUE(line.ok()) << line.error();
            copied += *line + "\n";
            answer.push_back(session::session_message_json(m));
        }
        const std::string base = std::string(name).substr(0, std::string(name).find('.'));
        EXPECT_EQ(copied, testing_rig::read_file(stored(base + "_copied.jsonl")));
        EXPECT_EQ(answer.dump(1) + "\n", testing_rig::read_file(stored(base + "_answer.json")));
    }
}

// The usage keys of stored lines read leniently: only whole numbers from 0 up count, whatever
// else a hand edit or a newer version left there counts as none.
TEST_F(MessageLinesTest, UsageOfEveryKindOfValueIsCountedOrLeftOut) {
    write("s1", "messages.jsonl",
          "{\"role\":\"user\",\"content\":\"q\",\"usage_prompt_tokens\":5}\n"
          "{\"role\":\"assistant\",\"content\":\"a\",\"usage_prompt_tokens\":-3,\"usage_completion_tokens\":"
          "2.0}\n"
          "{\"role\":\"assistant\",\"content\":\"a\",\"usage_prompt_tokens\":\"7\",\"usage_completion_"
          "tokens\":null}\n"
          "{\"role\":\"assistant\",\"content\":\"a\",\"usage_prompt_tokens\":{\"n\":1},\"usage_completion_"
          "tokens\":4}\n"
          "{\"role\":\"assistant\",\"content\":\"a\",\"usage_prompt_tokens\":10,\"failed\":true}\n");
    auto info = testing_rig::call("get_session_context_info", {{"sessionId", "s1"}});
    ASSERT_TRUE(info.ok()) << info.body;
    EXPECT_EQ(info.data()["total_prompt_tokens"], 15);
    EXPECT_EQ(info.data()["total_completion_tokens"], 4);
    EXPECT_EQ(info.data()["message_count"], 5);
}

}  // namespace
