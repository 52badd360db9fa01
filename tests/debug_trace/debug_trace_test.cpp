// Debug traces: what a flush writes, the single-name rule, listing and reading, masking, clean-up.
#include <gtest/gtest.h>

#include <regex>

#include "debug_trace/debug_trace.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using testing_rig::call;

namespace {

fs::path traces() {
    return testing_rig::vexalo_root() / "work" / "traces";
}

// Sets the time relative to now, whatever time the file had before.
void age(const fs::path& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

// Every file below the home folder, relative to it.
std::vector<std::string> all_files() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(testing_rig::home()))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), testing_rig::home()).string());
    return out;
}

}  // namespace

TEST(TraceCollector, FlushAppendsCompactLinesInOrder) {
    debug_trace::TraceCollector t(true, "sess", "req");
    t.record("setup", {{"model", "m"}, {"text", "a\nb"}});
    t.record("finish", nullptr);
    t.flush();
    t.flush();  // the buffer is kept: the same events are appended again
    std::string text = testing_rig::read_file(traces() / "sess" / "req.jsonl");
    // The raw string needs its own delimiter because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    std::regex line(
        R"re(\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","kind":"(setup|finish)","data":[^\n]*\}\n)re");
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        // Each piece keeps its line break, because the pattern requires one at the end.
        lines.push_back(text.substr(pos, nl + 1 - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << text;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The line break inside the value stays escaped, which is what keeps one event on one line.
    EXPECT_NE(lines[0].find(R"("data":{"model":"m","text":"a\nb"})"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("kind":"finish","data":null})"), std::string::npos);
}

TEST(TraceCollector, NothingIsWrittenWhenOffOrEmpty) {
    debug_trace::TraceCollector off(false, "s", "r");
    // A collector that is off drops events at once instead of holding them back until the flush.
    off.record("setup", 1);
    EXPECT_TRUE(off.events().empty());
    off.flush();
    debug_trace::TraceCollector empty(true, "s", "r");
    // A flush without events must not even create the folder.
    empty.flush();
    EXPECT_FALSE(fs::exists(traces()));
}

TEST(TraceCollector, IdsThatAreNotOnePlainNameWriteNothing) {
    // Either id alone is enough to block the write: both kinds of slash, the dot names and the
    // empty string are refused. The whole home folder is searched afterwards, since a path that
    // escaped would land outside the traces folder.
    for (auto [session, request] : std::vector<std::pair<std::string, std::string>>{
             {"s", "../x"}, {"..", "x"}, {"s", "a/b"}, {"s", "a\\b"}, {".", "x"}, {"", "x"}, {"s", ""}}) {
        debug_trace::TraceCollector t(true, session, request);
        t.record("setup", 1);
        t.flush();
    }
    EXPECT_TRUE(all_files().empty()) << testing::PrintToString(all_files());
    // Reading and listing apply the same rule and answer with an empty result, not an error.
    EXPECT_TRUE(debug_trace::read_trace("s", "../x").empty());
    EXPECT_TRUE(debug_trace::list_traces("..").empty());
}

TEST(TraceCommands, ListAndReadThroughTheTable) {
    // The five non-blank cases are a good event ending in CRLF, text that is not JSON, an event in
    // array form and an object with a repeated key, with a blank line among them.
    testing_rig::write_file(traces() / "s1" / "r1.jsonl",
                            "{\"ts\":\"2025-01-01T00:00:00.000Z\",\"kind\":\"a\",\"data\":1}\r\n"
                            "\n"
                            "not json\n"
                            "[\"2025-01-01T00:00:01.000Z\",\"b\",null]\n"
                            "{\"ts\":\"x\",\"kind\":\"dup\",\"kind\":\"dup\",\"data\":1}\n");
    testing_rig::write_file(traces() / "s1" / "r2.jsonl.jsonl", "");
    testing_rig::write_file(traces() / "s2" / "notes.txt", "12345");
    // Ageing the second file by an hour fixes the order of the list, which would otherwise depend
    // on how quickly the two files were written.
    age(traces() / "s1" / "r2.jsonl.jsonl", std::chrono::hours(1));

    auto sessions = call("list_debug_trace_sessions_cmd");
    ASSERT_TRUE(sessions.ok());
    ASSERT_EQ(sessions.data().size(), 1u);  // a folder without .jsonl files is left out
    EXPECT_EQ(sessions.data()[0]["session_id"], "s1");
    EXPECT_EQ(sessions.data()[0]["trace_count"], 2);

    // The padding around the id is trimmed before the lookup.
    auto list = call("list_debug_traces_cmd", {{"sessionId", " s1 "}});
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.data().size(), 2u);
    EXPECT_EQ(list.data()[0]["request_id"], "r1");  // newest first
    // The count takes the non-blank lines without parsing them, so it is 4 here although only two
    // of them read as events below.
    EXPECT_EQ(list.data()[0]["event_count"], 4);
    // Only the last .jsonl is removed, so a request id may itself end that way.
    EXPECT_EQ(list.data()[1]["request_id"], "r2.jsonl");
    // This time carries a numeric offset and an optional fraction, unlike event times, which end
    // in Z.
    std::string modified = list.data()[0]["modified_at"];
    EXPECT_TRUE(
        std::regex_match(modified, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d$)")))
        << modified;

    auto detail = call("get_debug_trace_detail_cmd", {{"sessionId", "s1"}, {"requestId", "r1"}});
    ASSERT_TRUE(detail.ok());
    // The event stored as an array comes back in the same object form as the other.
    EXPECT_EQ(detail.data(),
              app::Json::parse(R"([{"ts":"2025-01-01T00:00:00.000Z","kind":"a","data":1},)"
                               R"({"ts":"2025-01-01T00:00:01.000Z","kind":"b","data":null}])"));

    auto stats = call("get_debug_trace_stats_cmd");
    EXPECT_EQ(stats.data()["session_count"], 1);
    EXPECT_EQ(stats.data()["total_traces"], 2);
    // The 5 is the length of "12345" in notes.txt, and the second trace is empty. So s2 adds to
    // the size although it does not count as a session.
    EXPECT_EQ(stats.data()["total_size_bytes"],
              fs::file_size(traces() / "s1" / "r1.jsonl") + 5);  // the .txt file counts in the size

    EXPECT_EQ(call("list_debug_traces_cmd", {{"sessionId", "   "}}).body,
              R"({"ok":false,"data":null,"error":"session_id 不能为空"})");
    EXPECT_EQ(call("get_debug_trace_detail_cmd", {{"sessionId", "s1"}, {"requestId", " "}}).error(),
              "session_id 和 request_id 不能为空");
    // A blank id is an error, but an id that cannot be a plain name just yields an empty list,
    // like a session that does not exist.
    EXPECT_EQ(call("get_debug_trace_detail_cmd", {{"sessionId", ".."}, {"requestId", "x"}}).body,
              R"({"ok":true,"data":[],"error":null})");
    EXPECT_EQ(call("list_debug_traces_cmd", {{"sessionId", "none"}}).body,
              R"({"ok":true,"data":[],"error":null})");
}

TEST(DebugTrace, MaskApiKey) {
    // Keys are trimmed first. Up to 10 characters nothing is shown; from 11 on the first and last
    // four remain, so "0123456789a" hides just its middle "456".
    struct Case {
        const char* key;
        const char* masked;
    } cases[] = {{"  sk-1234567890  ", "sk-1****7890"},
                 {"short", "****"},
                 {"0123456789", "****"},
                 {"0123456789a", "0123****789a"},
                 {"", "****"}};
    for (const Case& c : cases) EXPECT_EQ(debug_trace::mask_api_key(c.key), c.masked) << c.key;
}

TEST(DebugTrace, OldTracesAndEmptiedFoldersGo) {
    testing_rig::write_file(traces() / "old" / "a.jsonl", "x\n");
    testing_rig::write_file(traces() / "mixed" / "a.jsonl", "x\n");
    testing_rig::write_file(traces() / "mixed" / "b.jsonl", "x\n");
    // The subfolder keeps this session folder from becoming empty once its old trace is gone.
    fs::create_directories(traces() / "nested" / "sub");
    testing_rig::write_file(traces() / "nested" / "c.jsonl", "x\n");
    testing_rig::write_file(traces() / "stray.jsonl", "x\n");
    // With a limit of 14 days, 15 and 13 leave a full day on either side, so the time the test
    // takes cannot change the outcome.
    for (auto p : {traces() / "old" / "a.jsonl", traces() / "mixed" / "a.jsonl",
                   traces() / "nested" / "c.jsonl", traces() / "stray.jsonl"})
        age(p, std::chrono::hours(24 * 15));
    age(traces() / "mixed" / "b.jsonl", std::chrono::hours(24 * 13));

    stats::cleanup_old_diagnostic_records(14);
    // A session folder goes only when the clean-up has emptied it; mixed still holds its newer
    // trace.
    EXPECT_FALSE(fs::exists(traces() / "old"));
    EXPECT_FALSE(fs::exists(traces() / "mixed" / "a.jsonl"));
    EXPECT_TRUE(fs::exists(traces() / "mixed" / "b.jsonl"));
    EXPECT_FALSE(fs::exists(traces() / "nested" / "c.jsonl"));
    EXPECT_TRUE(fs::exists(traces() / "nested" / "sub"));
    EXPECT_TRUE(fs::exists(traces() / "stray.jsonl"));  // not in a session folder: left alone

    // Unlike the clean-up by age, the command removes the whole traces folder, including recent
    // and stray files.
    EXPECT_EQ(call("cleanup_debug_traces_cmd").body,
              R"({"ok":true,"data":{"status":"ok","message":"调试追踪数据已清理"},"error":null})");
    EXPECT_FALSE(fs::exists(traces()));
    // Running it again with the folder already gone still succeeds.
    EXPECT_TRUE(call("cleanup_debug_traces_cmd").ok());
}
