// A batch of saves to one session's records: held until the commit, visible to the thread that made
// them, written once in the version the unbatched saves would have left.
#include <thread>

#include "config/settings.hpp"
#include "fixture.hpp"
#include "session/record_batch.hpp"
#include "support/test_env.hpp"

using app::Json;
using session_test::SessionTest;

namespace {

class RecordBatchTest : public SessionTest {
  protected:
    // A record without its id and clock fields, which differ between two runs of the same saves.
    static Json without_times(Json j) {
        j.erase("id");
        j.erase("created_at");
        j.erase("updated_at");
        return j;
    }
    static Json record(const std::string& id, const std::string& file) {
        return without_times(Json::parse(read(id, file)));
    }
    // The end of an agent turn as the engine does it: the closing task status, then the exchange.
    static void end_turn(const std::string& id) {
        ASSERT_TRUE(session::complete_task(id, "- [x] 读\n- [ ] 写").ok());
        auto stored = session::record_exchange(
            {.session_id = id, .user_text = "做", .assistant_text = "- [x] 读\n- [ ] 写", .project_path = {}, .source = {}, .assistant_extra = {}},
            session::Completion::MarkDone);
        ASSERT_TRUE(stored.ok()) << stored.error();
    }
};

TEST_F(RecordBatchTest, EndOfATurnIsHeldThenWrittenAsTheUnbatchedSavesWriteIt) {
    for (const char* id : {"plain", "batched"})
        ASSERT_TRUE(session::start_task(id, "agent", "做", "/w").ok());
    (void)session::ensure_session_list_cache();
    end_turn("plain");

    const std::string started_state = read("batched", "state.json");
    const std::string started_task = read("batched", "task.json");
    session::RecordBatch batch("batched");
    end_turn("batched");
    // Nothing reached the disk yet; this thread reads what it saved.
    EXPECT_EQ(read("batched", "state.json"), started_state);
    EXPECT_EQ(read("batched", "task.json"), started_task);
    auto held = session::get_session_from_disk("batched");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, session::SessionState::Completed);
    EXPECT_EQ(held->message_count, 2u);
    auto listed_while_held = session::get_session("batched");
    ASSERT_TRUE(listed_while_held);
    EXPECT_EQ(listed_while_held->state, session::SessionState::Completed);
    auto held_task = session::load_task_runtime("batched");
    ASSERT_TRUE(held_task);
    EXPECT_EQ(held_task->status, session::TaskStatus::Completed);

    auto written = batch.commit();
    EXPECT_TRUE(written.state.ok()) << written.state.error();
    EXPECT_TRUE(written.task.ok()) << written.task.error();
    EXPECT_EQ(record("batched", "state.json"), record("plain", "state.json"));
    EXPECT_EQ(record("batched", "task.json"), record("plain", "task.json"));
    // The shared list has the final record.
    auto listed = session::get_session("batched");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->state, session::SessionState::Completed);
    EXPECT_EQ(listed->message_count, 2u);
    // Closed: a later save writes at once.
    ASSERT_TRUE(session::rename_session("batched", "新标题").ok());
    EXPECT_EQ(state("batched")["title"], "新标题");
}

TEST_F(RecordBatchTest, HoldsOnlyItsOwnSessionAndOnlyForItsThread) {
    for (const char* id : {"a", "b"}) ASSERT_TRUE(session::start_task(id, "agent", "做", std::nullopt).ok());
    session::RecordBatch batch("a");
    ASSERT_TRUE(session::complete_task("a", "好").ok());
    ASSERT_TRUE(session::complete_task("b", "好").ok());
    EXPECT_EQ(state("b")["state"], "completed");
    EXPECT_EQ(state("a")["state"], "active");
    std::optional<session::SessionInfo> seen_elsewhere;
    std::optional<session::TaskRuntimeInfo> task_elsewhere;
    std::thread([&] {
        seen_elsewhere = session::get_session_from_disk("a");
        task_elsewhere = session::load_task_runtime("a");
    }).join();
    ASSERT_TRUE(seen_elsewhere && task_elsewhere);
    EXPECT_EQ(seen_elsewhere->state, session::SessionState::Active);
    EXPECT_EQ(task_elsewhere->status, session::TaskStatus::Running);
}

TEST_F(RecordBatchTest, LeavingTheScopeWritesWhatIsHeld) {
    ASSERT_TRUE(session::start_task("s1", "agent", "做", std::nullopt).ok());
    {
        session::RecordBatch batch("s1");
        ASSERT_TRUE(session::complete_task("s1", "好").ok());
    }
    EXPECT_EQ(state("s1")["state"], "completed");
    EXPECT_EQ(Json::parse(read("s1", "task.json"))["status"], "completed");
}

// state.json cannot be replaced (a folder stands at its name): the commit says so with the text an
// unbatched save gives, and task.json is still written.
TEST_F(RecordBatchTest, FailedWriteIsReportedByTheCommitAndTheOtherRecordIsWritten) {
    ASSERT_TRUE(session::start_task("s1", "agent", "做", std::nullopt).ok());
    std::filesystem::remove(dir("s1") / "state.json");
    testing_rig::write_file(dir("s1") / "state.json" / "x", "");
    session::SessionInfo blank;
    blank.id = "s1";
    // The texts name the temporary, whose name holds the time it was made: pinned for each save.
    const std::filesystem::path state = dir("s1") / "state.json";
    config::settings::pin_temporary_clock_for_tests(1);
    auto unbatched = session::save_session_info(blank);
    ASSERT_FALSE(unbatched.ok());

    session::RecordBatch batch("s1");
    ASSERT_TRUE(session::complete_task("s1", "好").ok());
    config::settings::pin_temporary_clock_for_tests(2);
    auto written = batch.commit();
    config::settings::pin_temporary_clock_for_tests(std::nullopt);
    ASSERT_FALSE(written.state.ok());
    std::string expected = unbatched.error();
    const std::string first_tmp = config::settings::temporary_path(state, 1).string();
    ASSERT_NE(expected.find(first_tmp), std::string::npos) << expected;
    expected.replace(expected.find(first_tmp), first_tmp.size(), config::settings::temporary_path(state, 2).string());
    EXPECT_EQ(written.state.error(), expected);
    EXPECT_TRUE(written.task.ok()) << written.task.error();
    EXPECT_EQ(Json::parse(read("s1", "task.json"))["status"], "completed");
}

}  // namespace
