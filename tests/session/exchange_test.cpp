// Recording a chat exchange, with origin keys and the stored answer segments.
#include "engine/segments.hpp"
#include "config/settings.hpp"
#include "fixture.hpp"

using app::Json;
using session_test::SessionTest;
namespace cs = engine;

namespace {

// Drives session::record_exchange and checks what it leaves behind: the log lines, state.json and
// the task runtime. One case builds answer segments purely in memory, since their JSON form is
// what an exchange can carry as its assistant extra. Another makes the state save fail through a
// process-wide disk hook and compares the log before and after. The cases reuse the id s1, so they
// rely on the fixture to start each one without earlier sessions.
class ExchangeTest : public SessionTest {};

TEST_F(ExchangeTest, FirstExchangeWritesTwoLinesAndTheRecord) {
    // The padded id and the ragged user text are deliberate: the id comes back trimmed, and the
    // title has its runs of blanks, newline and tab collapsed to single spaces. The two checklist
    // items in the answer give steps = 2.
    auto id = session::record_exchange(
        {.session_id = " s1 ", .user_text = "  hello \n\t world ", .assistant_text = "- [x] a\n- [ ] b", .project_path = {}, .source = {}, .assistant_extra = {}},
        session::Completion::KeepOpen);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, "s1");
    auto lines = session::read_session_messages("s1");
    ASSERT_EQ(lines.size(), 2u);
    // Both lines carry one timestamp, so question and answer can be matched as a single exchange.
    EXPECT_EQ(lines[0].timestamp, lines[1].timestamp);
    EXPECT_TRUE(lines[0].timestamp->ends_with("+00:00"));
    Json s = state("s1");
    EXPECT_EQ(s["message_count"], 2);
    EXPECT_EQ(s["created_at"], s["updated_at"]);
    EXPECT_EQ(s["title"], "hello world");
    EXPECT_EQ(s["steps"], 2);
    // A dot makes the id invalid, and the exact message is compared, so rewording it breaks this
    // check.
    EXPECT_EQ(session::record_exchange({.session_id = "a.b", .user_text = "u", .assistant_text = "a", .project_path = {}, .source = {}, .assistant_extra = {}},
                                        session::Completion::KeepOpen)
                  .error(),
              "会话 ID 不合法");
}

TEST_F(ExchangeTest, SourceKeysWinOverTheEnginesExtraAndTaskIsRefreshed) {
    // The task must exist before the exchange, because the end of this test checks that recording
    // refreshes it.
    ASSERT_TRUE(session::start_task("s1", "agent", "do it", std::nullopt).ok());
    session::SessionSourceMetadata src{"feishu",          std::string("  "), std::string("lark"),
                                       std::string("c1"), std::nullopt,      std::nullopt};
    // Two keys clash with the origin keys and one does not: source and source_direction must lose,
    // while model must pass through to the assistant line.
    Json extra = {{"source", "other"}, {"source_direction", "x"}, {"model", "m"}};
    ASSERT_TRUE(session::record_exchange({.session_id = "s1",
                                                .user_text = "u",
                                                .assistant_text = "1. 甲\n2. 乙",
                                                .project_path = {},
                                                .source = src,
                                                .assistant_extra = extra},
                                               session::Completion::MarkDone)
                    .ok());
    auto lines = session::read_session_messages("s1");
    // Comparing the whole object also proves absence: the blank label and the two unset fields
    // must add no key to the user line.
    EXPECT_EQ(lines[0].extra, Json({{"source", "feishu"},
                                    {"source_platform", "lark"},
                                    {"source_chat_id", "c1"},
                                    {"source_direction", "incoming"}}));
    EXPECT_EQ(lines[1].extra["source"], "feishu");
    EXPECT_EQ(lines[1].extra["source_direction"], "outgoing");
    EXPECT_EQ(lines[1].extra["model"], "m");
    Json s = state("s1");
    EXPECT_TRUE(s["source_label"].is_null());
    EXPECT_EQ(s["state"], "completed");
    auto task = session::load_task_runtime("s1");
    // The numbered answer replaces the task's steps with two, the first in progress, and the task
    // takes the exchange's own timestamp.
    ASSERT_EQ(task->steps.size(), 2u);
    EXPECT_TRUE(task->steps[0].in_progress);
    EXPECT_EQ(task->updated_at, lines[0].timestamp);
}

TEST_F(ExchangeTest, SegmentsInterleaveTextAndToolCalls) {
    cs::Segments segs;
    cs::append_persisted_text_segment(segs, "A");
    // Text alone needs no segments extra; it appears only once a tool call is among them.
    EXPECT_FALSE(cs::build_persisted_assistant_segments_extra(segs));
    // A blank name and blank arguments are replaced by placeholders: the name tool_call and a
    // small JSON object holding the call id.
    cs::upsert_persisted_tool_call(segs, "r1", "c1", "  ", std::string("  "), true);
    cs::append_persisted_text_segment(segs, "");
    cs::append_persisted_text_segment(segs, "B");
    // B and C join into one segment because no tool call separates them. Its id counts position
    // among all segments, hence text-3 although it is the second text.
    cs::append_persisted_text_segment(segs, "C");
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].segment_id, "text-1");
    EXPECT_EQ(segs[1].segment_id, "tool-call-r1-c1");
    EXPECT_EQ(segs[1].tool_call->name, "tool_call");
    EXPECT_EQ(segs[1].tool_call->arguments, R"({"call_id":"c1"})");
    EXPECT_EQ(segs[1].tool_call->status, "pending");
    EXPECT_EQ(segs[2].segment_id, "text-3");
    EXPECT_EQ(segs[2].content, "BC");
    // The first real name and arguments replace the placeholders; the next upsert of the same call
    // must not overwrite them.
    cs::upsert_persisted_tool_call(segs, "r1", "c1", "read_file", std::string("{\"p\":1}"), false);
    cs::upsert_persisted_tool_call(segs, "r1", "c1", "other", std::string("{\"p\":2}"), false);
    EXPECT_EQ(segs[1].tool_call->name, "read_file");
    EXPECT_EQ(segs[1].tool_call->arguments, "{\"p\":1}");
    // The given reason is stored as user_rejected and the 30 seconds are dropped.
    cs::persist_tool_rejected_segment(segs, "r1", "c1", "whatever", 30);
    EXPECT_EQ(segs[1].tool_call->rejected_reason, "user_rejected");
    EXPECT_FALSE(segs[1].tool_call->rejected_timeout_secs);
    // Rejected is final here: a late upsert for the call must not reopen it.
    cs::upsert_persisted_tool_call(segs, "r1", "c1", "x", std::nullopt, false);
    EXPECT_EQ(segs[1].tool_call->status, "rejected");
    // No call c2 was announced, so the result itself adds the fourth segment.
    cs::persist_tool_result_segment(segs, "r1", "c2", "t", true, "out", std::nullopt);
    EXPECT_EQ(segs[3].tool_call->status, "done");
    EXPECT_TRUE(segs[3].tool_call->collapsed);
    Json extra = *cs::build_persisted_assistant_segments_extra(segs);
    EXPECT_EQ(extra["segments"][1]["toolCall"]["rejectedReason"], "user_rejected");
    EXPECT_FALSE(extra["segments"][0].contains("toolCall"));
    EXPECT_FALSE(cs::merge_usage_tokens_into_extra(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(*cs::merge_usage_tokens_into_extra(std::nullopt, std::nullopt, std::nullopt, std::string()),
              Json::object());
    Json merged = *cs::merge_usage_tokens_into_extra(extra, 3, 4, std::string("m"));
    EXPECT_EQ(merged["usage_prompt_tokens"], 3);
    EXPECT_EQ(merged["model"], "m");
}

}  // namespace

// A state that cannot be saved fails the exchange and takes its lines out of the log again, so
// asking again stores the question once.
TEST_F(ExchangeTest, AnExchangeWhoseStateCannotBeSavedLeavesTheLogAsItWas) {
    const auto exchange = [](const std::string& user, const std::string& assistant) {
        session::Exchange e;
        e.session_id = "s1";
        e.user_text = user;
        e.assistant_text = assistant;
        return e;
    };
    ASSERT_TRUE(session::record_exchange(exchange("一", "1"),
                                         session::Completion::KeepOpen)
                    .ok());
    const std::string log_before = testing_rig::read_file(session::session_dir("s1") / "messages.jsonl");
    // Only the rename onto state.json fails, so the log lines are already written by then and have
    // to be taken back.
    config::settings::set_disk_step_hook_for_tests(
        [](config::settings::DiskStep step, const std::filesystem::path& p) -> util::Status {
            if (step == config::settings::DiskStep::Rename && p.filename() == "state.json")
                return util::err("No space left on device");
            return {};
        });
    auto failed = session::record_exchange(exchange("二", "2"),
                                           session::Completion::KeepOpen);
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // hook set for later tests.
    config::settings::set_disk_step_hook_for_tests({});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(testing_rig::read_file(session::session_dir("s1") / "messages.jsonl"), log_before);
    ASSERT_TRUE(session::record_exchange(exchange("二", "2"),
                                         session::Completion::KeepOpen)
                    .ok());
    auto lines = session::read_session_messages("s1");
    // Two exchanges of two lines each; lines left by the failed attempt would make it six.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].content, "二");
    EXPECT_EQ(state("s1")["message_count"], 4);
}
