// The lines of remote_chat_logs.jsonl: what the writer makes reads back and is written again byte
// for byte, today's file (stored/relay_log_lines.jsonl, made by the relay's own log calls) survives
// the cleanup's rewrite unchanged, and a damaged or partial line is passed over without hiding the
// others.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "home/home.hpp"
#include "remote_chat/relay_log.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

using testing_rig::call;

namespace {

std::filesystem::path relay_log_file() {
    return home::get_settings_dir() / "remote_chat_logs.jsonl";
}

std::filesystem::path stored_lines(const std::string& name) {
    return std::filesystem::path(VEXALO_SOURCE_DIR) / "tests" / "remote_chat" / "stored" / name;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The cleanup keeping ten years: every readable record is read and the file written again.
void rewrite_through_cleanup() {
    auto r = call("cleanup_feishu_remote_logs", {{"req", {{"keep_days", 3650}}}});
    ASSERT_TRUE(r.ok()) << r.body;
}

}  // namespace

// Every kind of record the relay writes: each direction and platform, ids given, blank and
// trimmed, previews with escapes, control characters, other scripts and the cut at 180.
TEST(RelayLogLines, WrittenLinesReadAndWriteBackByteForByte) {
    struct Push {
        const char* platform;
        const char* direction;
        std::optional<std::string_view> chat, message, event;
        std::string preview;
        const char* status;
    };
    const Push pushes[] = {
        {"feishu", "incoming", "oc_1", "om_1", "ev_1", "你好", "received"},
        {"dingtalk", "outgoing", " cid ", std::nullopt, "  ", "reply \"quoted\" \\ back", "sent"},
        {"DingTalk", "system", std::nullopt, std::nullopt, std::nullopt, "line\nbreak\ttab\x01\x7f", "connected"},
        {"unknown", "incoming", "c", "m", std::nullopt, "😀 emoji é", "failed"},
        {"feishu", "outgoing", "c", "m", "e", std::string(200, 'x'), "sent"},
        {"feishu", "system", std::nullopt, std::nullopt, std::nullopt, "  spaced  ", ""},
    };
    for (const auto& p : pushes)
        remote_chat::push_log_for_platform(p.platform, p.direction, p.chat, p.message, p.event, p.preview,
                                           p.status);
    const std::string written = testing_rig::read_file(relay_log_file());
    auto lines = split_lines(written);
    ASSERT_EQ(lines.size(), std::size(pushes)) << written;

    for (const auto& line : lines) {
        auto record = remote_chat::parse_log_record(line);
        ASSERT_TRUE(record.has_value()) << line;
        EXPECT_EQ(remote_chat::to_json(*record).dump(), line);
    }
    rewrite_through_cleanup();
    EXPECT_EQ(testing_rig::read_file(relay_log_file()), written);
}

TEST(RelayLogLines, TodaysFileSurvivesTheRewriteUnchanged) {
    const std::string today = testing_rig::read_file(stored_lines("relay_log_lines.jsonl"));
    ASSERT_FALSE(today.empty());
    testing_rig::write_file(relay_log_file(), today);
    rewrite_through_cleanup();
    EXPECT_EQ(testing_rig::read_file(relay_log_file()), today);

    EXPECT_EQ(remote_chat::load_recent_persisted_logs().size(), split_lines(today).size());
}

// A line is passed over when it is not one whole record; the lines around it still read. Older or
// hand-made lines that lack an optional key, or hold one more, read and are written in today's form.
TEST(RelayLogLines, DamagedLinesArePassedOverAndLooseLinesTakeTodaysForm) {
    const std::string good =
        R"({"timestamp":"2026-12-18T07:40:00Z","direction":"system","platform":"feishu","chat_id":null,)"
        R"("message_id":null,"event_id":null,"preview":"good","status":"x"})";
    const char* damaged[] = {
        R"({"timestamp":"2026-12-18T07:40:00Z","direction":"system","platform":"feishu","chat_id":nu)",
        R"({"timestamp":"2026-12-18T07:40:00Z","direction":"system","preview":"p"})",
        R"({"timestamp":"2026-12-18T07:40:00Z","direction":"system","preview":null,"status":"x"})",
        R"({"timestamp":1,"direction":"system","preview":"p","status":"x"})",
        R"({"timestamp":"t","direction":"system","preview":"p","status":"x","chat_id":7})",
        R"({"timestamp":"t","direction":"system","preview":"p","status":"x","status":"y"})",
        R"({"timestamp":"t","direction":"system","preview":"p","status":"x","platform":["feishu"]})",
        R"({"timestamp":"t","direction":"system","preview":"p","status":"x","extra":{"a":1,"a":2}})",
        R"(["2026-12-18T07:40:00Z","system","feishu",null,null,null,"p","x"])",
        "\"just text\"",
        "{\"timestamp\":\"t\",\"direction\":\"system\",\"preview\":\"\xff\",\"status\":\"x\"}",
        "not json",
    };
    for (const char* line : damaged) EXPECT_FALSE(remote_chat::parse_log_record(line).has_value()) << line;

    struct Loose {
        std::string line, rewritten;
    };
    const Loose loose[] = {
        {R"({"timestamp":"t","direction":"system","preview":"old","status":"x"})",
         R"({"timestamp":"t","direction":"system","platform":null,"chat_id":null,"message_id":null,)"
         R"("event_id":null,"preview":"old","status":"x"})"},
        {R"({"status":"x","preview":"p","direction":"incoming","timestamp":"t","chat_id":"c","extra":{"a":1}})",
         R"({"timestamp":"t","direction":"incoming","platform":null,"chat_id":"c","message_id":null,)"
         R"("event_id":null,"preview":"p","status":"x"})"},
        {"  " + good + " \r", good},
    };
    for (const auto& l : loose) {
        auto record = remote_chat::parse_log_record(l.line);
        ASSERT_TRUE(record.has_value()) << l.line;
        EXPECT_EQ(remote_chat::to_json(*record).dump(), l.rewritten);
    }

    std::string file = good + "\n";
    for (const char* line : damaged) file += std::string(line) + "\n";
    for (const auto& l : loose) file += l.line + "\n";
    file += "\n   \n" + good;  // blank lines, and a last line without its line break
    testing_rig::write_file(relay_log_file(), file);
    rewrite_through_cleanup();
    std::string expected = good + "\n";
    for (const auto& l : loose) expected += l.rewritten + "\n";
    expected += good + "\n";
    EXPECT_EQ(testing_rig::read_file(relay_log_file()), expected);

    auto recent = remote_chat::load_recent_persisted_logs();
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent.front().preview, "good");
}
