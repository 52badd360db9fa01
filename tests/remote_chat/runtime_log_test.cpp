// The relay runtime, its status and stop commands, the relay log in memory, file and database,
// its pages and cleanup, and the text helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "remote_chat/relay_log.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/text.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

using testing_rig::call;

namespace {

std::filesystem::path log_file() {
    return home::get_settings_dir() / "remote_chat_logs.jsonl";
}

// Skips lines with no characters at all, but a line of spaces is counted. A missing file gives an
// empty list.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// One log line with its keys in the order the relay log writes them, which needs the ordered JSON
// type. The timestamp is taken as plain text, so a test can also pass one that is no time at all.
std::string record_line(const std::string& timestamp, const std::string& platform,
                        const std::string& preview) {
    return app::OrderedJson{{"timestamp", timestamp}, {"direction", "system"}, {"platform", platform},
                            {"chat_id", nullptr},     {"message_id", nullptr}, {"event_id", nullptr},
                            {"preview", preview},     {"status", "x"}}
        .dump();
}

// A running "dingtalk" relay whose worker is only a handle.
struct DummyWorker {
    util::StopReceiver receiver;
    std::shared_ptr<remote_chat::RelayWorkerTask> task = std::make_shared<remote_chat::RelayWorkerTask>();
    // The sender is moved into the runtime and only the receiver stays here, so the receiver shows
    // both a stop signal and the loss of its sender. The start comes before the worker is attached
    // and itself writes one log record. Nothing is undone when the object goes out of scope: the
    // runtime counts as running until something stops or resets it.
    DummyWorker() {
        auto [sender, r] = util::make_stop_watch();
        receiver = std::move(r);
        remote_chat::runtime_mark_started("chat", std::nullopt, "auto_read", "dingtalk", std::move(sender));
        remote_chat::runtime_set_worker(task);
    }
};

// The runtime is process-wide: every test starts from the initial state.
class FreshRuntime : public ::testing::EmptyTestEventListener {
    // Runs before each test body, so a test may end with a relay still marked as running.
    void OnTestStart(const ::testing::TestInfo&) override { remote_chat::stop_runtime_for_storage_reset(); }
};
// The constant exists only for its initializer, which registers the listener during static
// initialization, before any test runs. The listener list takes ownership of the new object, so it
// is not deleted here.
const bool kFreshRuntimeInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRuntime);
    return true;
}();

}  // namespace

// With no relay running there is no platform to take from the runtime, so the record gets the one
// that belongs to the command.
TEST(RelayRuntime, StopWithNothingRunningLogsForTheCommandsPlatform) {
    auto r = call("stop_dingtalk_remote_relay_cmd");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_FALSE(r.data()["running"]);
    EXPECT_TRUE(r.data()["start_result"].is_null());
    // Index 0 is the newest record.
    const auto& first = r.data()["recent_logs"][0];
    EXPECT_EQ(first["direction"], "system");
    EXPECT_EQ(first["platform"], "dingtalk");
    EXPECT_EQ(first["preview"], "收到停止指令");
    EXPECT_EQ(first["status"], "stopping");
    EXPECT_TRUE(first["chat_id"].is_null());
    EXPECT_EQ(lines_of(log_file()).size(), 1u);
    // Without a platform in the request the page is not filtered: the Feishu command lists the
    // DingTalk record just written.
    auto page = call("list_feishu_remote_logs", {{"req", app::Json::object()}});
    ASSERT_EQ(page.data()["items"].size(), 1u);
    EXPECT_EQ(page.data()["items"][0]["preview"], "收到停止指令");  // from the database
}

TEST(RelayRuntime, StatusStopRestartAndResetWithADummyWorker) {
    {
        DummyWorker worker;
        // Each status command reports running only for its own platform, even though both look at
        // the same runtime.
        EXPECT_FALSE(call("get_feishu_remote_relay_status").data()["running"]);
        auto status = call("get_dingtalk_remote_relay_status").data();
        EXPECT_TRUE(status["running"]);
        EXPECT_EQ(status["recent_logs"][0]["preview"], "远程处理已启动，模式：chat");
        // One character over the preview limit: 121 become 120 plus "...".
        remote_chat::runtime_record_processed(std::string(121, 'a'));
        remote_chat::runtime_record_ignored();
        remote_chat::runtime_set_connected(true, "");  // no record
        status = call("get_dingtalk_remote_relay_status").data();
        EXPECT_TRUE(status["connected"]);
        EXPECT_EQ(status["processed_messages"], 1);
        EXPECT_EQ(status["ignored_messages"], 1);
        EXPECT_EQ(status["last_message_preview"], std::string(120, 'a') + "...");
        // Still only the start record, since the two counters and the connection change with an
        // empty text add nothing to the log.
        EXPECT_EQ(status["recent_logs"].size(), 1u);

        // The Feishu stop stops the DingTalk relay: signal sent, task cancelled.
        call("stop_feishu_remote_relay_cmd");
        EXPECT_TRUE(worker.receiver.value());
        EXPECT_TRUE(worker.task->cancelled());
        EXPECT_FALSE(call("get_dingtalk_remote_relay_status").data()["running"]);
    }
    {
        // A second start resets counters, keeps the memory log, closes the first channel.
        DummyWorker first;
        remote_chat::runtime_record_ignored();
        // The runtime holds one sender. Starting again replaces it, and the first worker's
        // receiver sees its channel close without having been sent a stop.
        DummyWorker second;
        EXPECT_TRUE(first.receiver.senders_gone());
        auto status = call("get_dingtalk_remote_relay_status").data();
        EXPECT_EQ(status["ignored_messages"], 0);
        // A lower bound: the three starts in this test and the stop between them give four
        // records, which shows that a restart does not empty the memory log.
        EXPECT_GE(status["recent_logs"].size(), 4u);

        // The full reset cancels the worker and leaves an idle runtime without a stop record.
        const auto lines_before = lines_of(log_file()).size();
        remote_chat::stop_runtime_for_storage_reset();
        EXPECT_TRUE(second.task->cancelled());
        // The same number of lines before and after means the reset wrote nothing, unlike the stop
        // commands.
        EXPECT_EQ(lines_of(log_file()).size(), lines_before);
        EXPECT_FALSE(remote_chat::current_running_relay_platform());
    }
}

TEST(RelayLog, TextHelpersAndMemoryLogRules) {
    struct Case {
        std::string got, expected;
    };
    // Ten characters of three bytes each plus "ab": 12 characters in 32 bytes. The limits count
    // characters, so 10 cuts exactly before "ab" and 12 leaves the text whole, where a byte limit
    // would cut inside a character.
    const std::string twelve = "一二三四五六七八九十ab";
    // The helpers differ in details that are easy to mix up. preview_text ends a cut with three
    // dots and turns blank text into an empty string; truncate_chars ends it with the single
    // character U+2026 and gives blank text a placeholder. The kind is put in front unless it is
    // exactly "text", so "Text" gets a prefix.
    const Case cases[] = {
        {remote_chat::preview_text(std::string(200, 'x'), 180), std::string(180, 'x') + "..."},
        {remote_chat::preview_text("  \n ", 180), ""},
        {remote_chat::truncate_chars("   ", 10), "(空回复)"},
        {remote_chat::truncate_chars(twelve, 10), "一二三四五六七八九十\u2026"},
        {remote_chat::truncate_chars(twelve, 12), twelve},
        {remote_chat::build_payload_preview("x", "Text"), "[Text] x"},
        {remote_chat::build_payload_preview(" x", "text"), " x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

    DummyWorker worker;
    remote_chat::runtime_push_log("incoming", " ", "m1 ", std::nullopt, "   ", "received");  // blank: nothing
    remote_chat::runtime_push_log("incoming", " ", " m1 ", std::nullopt, "hello", "received");
    auto status = call("get_dingtalk_remote_relay_status").data();
    // The start record and "hello". The push with a blank preview left nothing, a blank chat id
    // becomes null, and the message id is trimmed.
    EXPECT_EQ(status["recent_logs"].size(), 2u);
    EXPECT_TRUE(status["recent_logs"][0]["chat_id"].is_null());
    EXPECT_EQ(status["recent_logs"][0]["message_id"], "m1");
    // With the two records already there this makes 242 pushes, and the memory log keeps the
    // newest 240. The start record and "hello" drop out, leaving n239 at index 0 and n0 at index
    // 239.
    for (int i = 0; i < 240; ++i) remote_chat::runtime_push_system_log("n" + std::to_string(i), "x");
    status = call("get_dingtalk_remote_relay_status").data();
    EXPECT_EQ(status["recent_logs"].size(), 240u);
    EXPECT_EQ(status["recent_logs"][239]["preview"], "n0");
    remote_chat::stop_runtime_for_storage_reset();
}

TEST(RelayLog, PagesFromTheDatabaseAndFromTheFile) {
    for (int i = 0; i < 3; ++i)
        remote_chat::push_log_for_platform("dingtalk", "system", {}, {}, {}, "d" + std::to_string(i), "x");
    remote_chat::push_log_for_platform("feishu", "system", {}, {}, {}, "f", "x");
    struct Case {
        app::Json req;
        std::uint32_t limit;
        std::size_t items;
    };
    // The limit is forced into 1 to 200 and is 40 when absent: 0 becomes 1, 500 becomes 200. The
    // platform filter ignores case and surrounding spaces. A request may also be an array holding
    // limit, cursor and platform in that order, so the last case asks for two of the three
    // DingTalk records.
    const Case cases[] = {{{{"limit", 0}}, 1, 1},
                          {{{"limit", 500}}, 200, 4},
                          {app::Json::object(), 40, 4},
                          {{{"platform", " DingTalk "}}, 40, 3},
                          {app::Json::array({2, 0, "dingtalk"}), 2, 2}};
    for (const auto& c : cases) {
        auto r = call("list_feishu_remote_logs", {{"req", c.req}});
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_EQ(r.data()["limit"], c.limit) << c.req;
        EXPECT_EQ(r.data()["items"].size(), c.items) << c.req;
    }
    auto two = call("list_dingtalk_remote_logs", {{"req", app::Json::array({2, 0, "dingtalk"})}});
    // The cursor is an offset: two records, d2 and d1, were returned, so the next page starts at 2
    // with d0.
    EXPECT_EQ(two.data()["next_cursor"], 2);
    EXPECT_EQ(two.data()["items"][0]["preview"], "d2");
    // A limit of the wrong type is rejected while the arguments are read, whereas a number out of
    // range is adjusted.
    EXPECT_FALSE(call("list_feishu_remote_logs", {{"req", {{"limit", "x"}}}}).resolved);
}

TEST(RelayLog, PagesComeFromTheFileWhenTheDatabaseIsUnusable) {
    // A directory at the database's path keeps it from being opened as a file. It has to be there
    // before the first push.
    std::filesystem::create_directories(testing_rig::vexalo_root() / "work" / "stat" / "usage.sqlite3");
    remote_chat::push_log_for_platform("dingtalk", "system", {}, {}, {}, "d", "x");
    remote_chat::push_log_for_platform("feishu", "system", {}, {}, {}, "f", "x");
    std::ofstream(log_file(), std::ios::app)
        << R"({"timestamp":"2026-01-01T00:00:00+00:00","direction":"system","preview":"old","status":"x"})"
        << "\n";
    // The line added by hand names no platform and is still found by the Feishu filter. It comes
    // first because the page runs from the end of the file backwards.
    auto feishu = call("list_feishu_remote_logs", {{"req", {{"platform", "feishu"}}}});
    ASSERT_TRUE(feishu.ok());
    ASSERT_EQ(feishu.data()["items"].size(), 2u) << feishu.body;
    EXPECT_EQ(feishu.data()["items"][0]["preview"], "old");
    EXPECT_EQ(feishu.data()["items"][1]["preview"], "f");
    // A cursor past the end is no error: the page is empty and has no next cursor, but total still
    // counts all three records.
    auto beyond = call("list_feishu_remote_logs", {{"req", {{"cursor", 99}}}});
    EXPECT_EQ(beyond.data()["items"].size(), 0u);
    EXPECT_TRUE(beyond.data()["next_cursor"].is_null());
    EXPECT_EQ(beyond.data()["total"], 3);
}

TEST(RelayLog, CleanupKeepsRecentAndUnreadableTimesAndDeletesAnEmptyFile) {
    testing_rig::write_file(log_file(), record_line("2001-01-01T00:00:00+00:00", "feishu", "ancient") + "\n" +
                                            record_line("x", "feishu", "no time") + "\n" +
                                            record_line("2099-01-01T00:00:00+00:00", "dingtalk", "future") +
                                            "\n");
    // The requested days are capped at 3650, about ten years. The record from 2001 goes; the one
    // whose time cannot be read and the one from 2099 stay. The DingTalk command removes a Feishu
    // record here, so cleanup is not limited to its own platform.
    auto capped = call("cleanup_dingtalk_remote_logs", {{"req", {{"keep_days", 99999}}}});
    ASSERT_TRUE(capped.ok()) << capped.body;
    EXPECT_EQ(capped.data()["keep_days"], 3650);
    EXPECT_EQ(capped.data()["removed"], 1);
    EXPECT_EQ(capped.data()["remaining"], 2);
    EXPECT_EQ(lines_of(log_file()).size(), 2u);

    // Without keep_days nothing is kept, whatever its time, and the file itself is removed. The
    // database is emptied too, as the last check shows.
    auto all = call("cleanup_feishu_remote_logs", {{"req", app::Json::object()}});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.data()["remaining"], 0);
    EXPECT_TRUE(all.data()["keep_days"].is_null());
    EXPECT_FALSE(std::filesystem::exists(log_file()));
    EXPECT_EQ(call("list_feishu_remote_logs", {{"req", app::Json::object()}}).data()["total"], 0);
}

TEST(RelayLog, CompactionStartsOnlyAboveSixMebibytesBeforeTheAppend) {
    const std::uintmax_t limit = 6 * 1024 * 1024;
    // Fills the log to an exact number of bytes. The loop's strict comparison always leaves room
    // for at least the final line break, so the unsigned subtraction for the padding cannot go
    // below zero. The ASSERT inside leaves only this lambda, not the test.
    auto fill = [&](std::uintmax_t size) {
        std::string line = record_line("2026-01-01T00:00:00+00:00", "feishu", std::string(100, 'p'));
        std::string text;
        while (text.size() + line.size() + 1 < size) text += line + "\n";
        text += std::string(size - text.size() - 1, ' ') + "\n";  // a blank line makes the size exact
        testing_rig::write_file(log_file(), text);
        ASSERT_EQ(std::filesystem::file_size(log_file()), size);
    };
    fill(limit);
    // The size is checked before the new record is added, and exactly at the limit is still
    // allowed, so this append may push the file over it.
    call("stop_feishu_remote_relay_cmd");
    EXPECT_GT(std::filesystem::file_size(log_file()), limit);

    fill(limit + 1);
    call("stop_feishu_remote_relay_cmd");
    // One byte more starts the compaction. The filled file has roughly 24,000 lines of 258 bytes,
    // so staying within 4000 proves that old ones were dropped, while the new record is still
    // written last.
    auto lines = lines_of(log_file());
    EXPECT_LE(lines.size(), 4000u);
    EXPECT_NE(lines.back().find("stopping"), std::string::npos);

    // The recent records come from the end of the large file, newest first.
    fill(limit);
    call("stop_feishu_remote_relay_cmd");
    auto recent = remote_chat::load_recent_persisted_logs();
    // Only 40 records come back from the thousands in the file.
    ASSERT_EQ(recent.size(), 40u);
    EXPECT_EQ(recent[0].status, "stopping");
}

TEST(RelayLog, ConcurrentAppendsLeaveWholeLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i)
                remote_chat::push_log_for_platform("feishu", "system", {}, {}, {}, "t" + std::to_string(t),
                                                   "x");
        });
    for (auto& t : threads) t.join();
    auto lines = lines_of(log_file());
    // Eight threads with 250 records each. Together they stay far below the compaction size, so
    // each line must still be there; interleaved writes would show up as a wrong count or as a
    // line that does not parse.
    EXPECT_EQ(lines.size(), 2000u);
    for (const auto& l : lines) EXPECT_TRUE(remote_chat::parse_log_record(l).has_value()) << l;
}
