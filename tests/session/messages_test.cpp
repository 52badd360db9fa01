// The message log: appends, counts, the line rule and the three readers.
#include <fstream>
#include <functional>

#include "fixture.hpp"

using app::Json;
using session_test::SessionTest;

namespace {

class MessagesTest : public SessionTest {
  protected:
    std::filesystem::path log(const std::string& id = "s1") {
        std::filesystem::create_directories(dir(id));
        return dir(id) / "messages.jsonl";
    }
};

TEST_F(MessagesTest, AppendKeepsGivenRoleAndSortsKeys) {
    Json extra = {{"role", "x"}, {"source", "feishu"}, {"segments", Json::array()}};
    ASSERT_TRUE(session::append_message(log(), "user", "hi", "2025-01-01T00:00:00+00:00", &extra).ok());
    EXPECT_EQ(testing_rig::read_file(log()),
              "{\"content\":\"hi\",\"role\":\"user\",\"segments\":[],\"source\":\"feishu\","
              "\"timestamp\":\"2025-01-01T00:00:00+00:00\"}\n");
    Json e = Json::object();
    session::put_extra_str(e, "a", std::string("   "));
    session::put_extra_str(e, "b", std::nullopt);
    session::put_extra_str(e, "c", std::string("  v "));
    EXPECT_EQ(e, Json({{"c", "v"}}));
    auto missing = session::append_message(dir("nope") / "messages.jsonl", "user", "x", "t", nullptr);
    EXPECT_EQ(missing.error().rfind("写入消息失败 " + (dir("nope") / "messages.jsonl").string() + ": ", 0),
              0u);
}

// The line is written without the JSON writer's own string pass over the content: it must come out
// byte for byte as the writer writes it, whatever the content holds and wherever "content" sorts
// among the keys; content that is not UTF-8 is refused with the writer's text and nothing written.
// A lent content writes the same bytes and is given back as it was, refused or not.
TEST_F(MessagesTest, AppendWritesTheContentAsTheJsonWriterDoes) {
    const std::string contents[] = {
        "", "plain", "引号\"与反斜杠\\和/斜杠", "\b\f\n\r\t\x01\x1f\x7f end", std::string("nul\0inside", 10),
        "第一行\n第二行 😀 \u00e9", std::string(70000, 'x') + "\n" + std::string(3000, '\\'),
        // Longer than the 128 KiB a long line is escaped in at a time: a character across the
        // first block's end, a block of escapes alone, an escape first in a block.
        std::string((128 << 10) - 1, 'a') + "中\n" + std::string(128 << 10, '"') + "尾",
        std::string(128 << 10, 'b') + "\\" + std::string(5, '\x01'),
        // Blocks that escape to their longest (six bytes a byte), then a short last one.
        std::string((128 << 10) * 2, '\x02') + "末" + std::string(3, '\x1f')};
    const Json extras[] = {Json::object(), Json{{"agent", "a"}, {"zz", {1, 2}}, {"content", "ignored"}}};
    int n = 0;
    for (const std::string& content : contents) {
        for (const Json& extra : extras) {
            const std::string id = "w" + std::to_string(n++);
            ASSERT_TRUE(session::append_message(log(id), "assistant", content, "t0", &extra).ok());
            Json line = {{"role", "assistant"}, {"content", content}, {"timestamp", "t0"}};
            for (auto it = extra.begin(); it != extra.end(); ++it)
                if (!line.contains(it.key())) line[it.key()] = it.value();
            EXPECT_EQ(testing_rig::read_file(log(id)), line.dump() + "\n") << "content #" << n;
            std::string lent = content;
            ASSERT_TRUE(session::append_message_lent(log(id + "l"), "assistant", lent, "t0", &extra).ok());
            EXPECT_EQ(testing_rig::read_file(log(id + "l")), line.dump() + "\n") << "content #" << n;
            EXPECT_EQ(lent, content);
            // Content its caller checked as UTF-8 is written the same, not checked again.
            const session::LogLine checked{"assistant", lent, "t0", &extra, true};
            ASSERT_TRUE(session::append_message_pair(log(id + "c"), nullptr, checked, &lent).ok());
            EXPECT_EQ(testing_rig::read_file(log(id + "c")), line.dump() + "\n") << "content #" << n;
            EXPECT_EQ(lent, content);
        }
    }
    const std::string bad[] = {"\xff", "ab\xe4\xb8", "\xed\xa0\x80", "\xc0\xaf"};
    for (const std::string& content : bad) {
        std::string expected;
        try {
            (void)Json(content).dump();
        } catch (const std::exception& e) {
            expected = std::string("序列化消息失败: ") + e.what();
        }
        auto refused = session::append_message(log("bad"), "assistant", content, "t0", nullptr);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), expected);
        std::string lent = content;
        auto lent_refused = session::append_message_lent(log("bad"), "assistant", lent, "t0", nullptr);
        EXPECT_EQ(lent_refused.error(), expected);
        EXPECT_EQ(lent, content);
        EXPECT_FALSE(std::filesystem::exists(log("bad")));
    }
    // A write that fails gives the lent content back too.
    std::string lent = "第一行\n\"二\"";
    EXPECT_FALSE(
        session::append_message_lent(dir("nope") / "messages.jsonl", "assistant", lent, "t", nullptr).ok());
    EXPECT_EQ(lent, "第一行\n\"二\"");
}

// A log cut off in the middle of a line (a failed append, a crash) must not swallow the next message.
TEST_F(MessagesTest, AppendStartsOnAFreshLine) {
    testing_rig::write_file(log(), "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":\"assis");
    ASSERT_TRUE(session::append_message(log(), "user", "next", "t", nullptr).ok());
    auto messages = session::read_session_messages("s1");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "next");
    // The same with the content lent: the line break goes before the line, not into the content.
    testing_rig::write_file(log(), "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":\"assis");
    std::string lent = "下\n一条";
    ASSERT_TRUE(session::append_message_lent(log(), "assistant", lent, "t", nullptr).ok());
    EXPECT_EQ(lent, "下\n一条");
    EXPECT_EQ(testing_rig::read_file(log()),
              "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":\"assis\n"
              "{\"content\":\"下\\n一条\",\"role\":\"assistant\",\"timestamp\":\"t\"}\n");
}

TEST_F(MessagesTest, CountAndReadFollowTheLineRule) {
    testing_rig::write_file(
        log(), "{\"role\":\"user\",\"content\":\"a\"}\n\n\t\nnot json\n\v\n{\"role\":\"assistant\"}");
    EXPECT_EQ(session::count_messages(log()), 4u);  // the vertical tab line counts, it reads as nothing
    auto messages = session::read_session_messages("s1");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].content.is_null());
    EXPECT_FALSE(messages[1].timestamp);
    EXPECT_EQ(session::count_messages(dir("s1") / "missing"), 0u);
    EXPECT_TRUE(session::read_session_messages("a.b").empty());
}

// One line that is not UTF-8 is skipped by every reader; the lines after it are still read.
TEST_F(MessagesTest, InvalidUtf8LineDoesNotHideLaterMessages) {
    testing_rig::write_file(
        log(),
        "{\"role\":\"user\",\"content\":\"1\"}\n{\"role\":\"user\",\"content\":\"2\"}\n"
        "{\"role\":\"user\",\"content\":\"\xFF\"}\n{\"role\":\"user\",\"content\":\"4\"}\n");
    auto all = session::read_session_messages("s1");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].content, "4");
    EXPECT_EQ(session::read_session_messages_range_from_path(log(), 2, 10).at(0).content, "4");
    EXPECT_EQ(session::read_session_messages_tail("s1", 2).size(), 1u);  // the limit counts raw lines
}

// Every reader says what it left out: a damaged line in the middle and a tail cut off mid-line (a
// write that never finished) are counted by the reader that looked at them, while the messages are
// what they always were; a log that is there but cannot be opened is a read error, a missing one is
// an empty log.
TEST_F(MessagesTest, ReadersReportWhatTheyLeftOut) {
    const std::string whole =
        "{\"role\":\"user\",\"content\":\"1\"}\n\n{\"role\":\"assistant\",\"content\":\"2\"}\n";
    const std::string damaged =
        "{\"role\":\"user\",\"content\":\"1\"}\n{\"role\":\"user\",\"con\x01tent\n"
        "{\"role\":\"assistant\",\"content\":\"2\"}\n\n{\"role\":\"user\",\"content\":\"3";
    struct Case {
        const char* what;
        std::function<session::SessionLog()> read;
        std::function<std::vector<session::SessionMessage>()> read_messages;
        std::size_t messages_whole, messages_damaged, lost_damaged;
    };
    const Case cases[] = {
        {"the whole log", [] { return session::read_session_log("s1"); },
         [] { return session::read_session_messages("s1"); }, 2, 2, 2},
        {"the tail", [] { return session::read_session_log_tail("s1", 10); },
         [] { return session::read_session_messages_tail("s1", 10); }, 2, 2, 2},
        {"a tail of one line, the cut-off one", [] { return session::read_session_log_tail("s1", 1); },
         [] { return session::read_session_messages_tail("s1", 1); }, 1, 0, 1},
        {"a window from the start", [this] { return session::read_session_log_range(log(), 0, 10); },
         [this] { return session::read_session_messages_range_from_path(log(), 0, 10); }, 2, 2, 2},
        {"a window after the first message", [this] { return session::read_session_log_range(log(), 1, 1); },
         [this] { return session::read_session_messages_range_from_path(log(), 1, 1); }, 1, 1, 1},
        {"a window that skips over the damaged line",
         [this] { return session::read_session_log_range(log(), 2, 1); },
         [this] { return session::read_session_messages_range_from_path(log(), 2, 1); }, 0, 0, 2},
    };
    for (const Case& c : cases) {
        testing_rig::write_file(log(), whole);
        session::SessionLog read = c.read();
        EXPECT_EQ(read.messages.size(), c.messages_whole) << c.what;
        EXPECT_TRUE(read.lost.whole()) << c.what;

        testing_rig::write_file(log(), damaged);
        read = c.read();
        EXPECT_EQ(read.messages.size(), c.messages_damaged) << c.what;
        EXPECT_EQ(read.lost.damaged_lines, c.lost_damaged) << c.what;
        EXPECT_FALSE(read.lost.read_error) << c.what;
        EXPECT_FALSE(read.lost.whole()) << c.what;
        std::vector<std::string> lines, old_lines;
        for (const auto& m : read.messages) lines.push_back(*session::write_session_message(m));
        for (const auto& m : c.read_messages()) old_lines.push_back(*session::write_session_message(m));
        EXPECT_EQ(lines, old_lines) << c.what;
    }

    std::filesystem::remove(log());
    for (const Case& c : cases) EXPECT_TRUE(c.read().lost.whole()) << c.what << ", missing log";
    std::filesystem::create_directory(log());  // there, but no file to read
    for (const Case& c : cases) {
        session::SessionLog read = c.read();
        EXPECT_TRUE(read.messages.empty()) << c.what;
        EXPECT_TRUE(read.lost.read_error) << c.what << ", a folder in the log's place";
    }
}

TEST_F(MessagesTest, LineRuleTable) {
    struct Case {
        const char* line;
        bool ok;
    };
    const Case cases[] = {
        {R"({"role":"user","content":"x"})", true},
        {R"(  {"role":"user"}  )", true},
        {R"({"role":"user","timestamp":null})", true},
        {R"({"role":"user","content":[1]})", true},
        {R"({"role":"user","source":"a","source":"b"})", true},
        {R"({"role":"user","role":"assistant"})", false},
        {R"({"role":"user","content":1,"content":2})", false},
        {R"({"role":1})", false},
        {R"({"role":"user","timestamp":5})", false},
        {R"([{"role":"user"}])", false},
        {R"({"content":"x"})", false},
        {R"({"role":"user"} x)", false},
        {"   ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(session::parse_session_message_line(c.line).has_value(), c.ok) << c.line;
    auto m =
        session::parse_session_message_line(R"({"role":"user","source":"a","source":"b","content":[1]})");
    EXPECT_EQ(m->extra["source"], "b");
    EXPECT_EQ(session::to_history_messages({*m}).at(0).content, "");
}

// Only an assistant line with "failed": true is a failed turn's reply; every older or other line
// reads as before and reaches the history.
TEST_F(MessagesTest, OnlyTheFailedMarkKeepsAReplyOutOfTheHistory) {
    struct Case {
        const char* line;
        bool failed;
    };
    const Case cases[] = {
        {R"({"role":"assistant","content":"a","failed":true})", true},
        {R"({"role":"assistant","content":"a"})", false},
        {R"({"role":"assistant","content":"a","failed":false})", false},
        {R"({"role":"assistant","content":"a","failed":"true"})", false},
        {R"({"role":"user","content":"a","failed":true})", false},
    };
    for (const Case& c : cases) {
        auto m = session::parse_session_message_line(c.line);
        ASSERT_TRUE(m) << c.line;
        EXPECT_EQ(session::is_failed_reply(*m), c.failed) << c.line;
        EXPECT_EQ(session::to_history_messages({*m}).size(), c.failed ? 0u : 1u) << c.line;
    }
}

// The window reader skips its offset with a lighter check; it must count exactly the lines the
// full reader accepts.
TEST_F(MessagesTest, WindowOffsetCountsTheSameLinesAsTheReader) {
    const char* lines[] = {
        R"({"role":"user","content":"1"})",
        R"({"role":"user","role":"x","content":"no"})",
        R"({"role":"user","content":{"a":[1,{}]}})",
        R"({"role":2,"content":"no"})",
        R"({"role":"user","timestamp":null})",
        R"({"role":"user","timestamp":3,"content":"no"})",
        R"([{"role":"user"}])",
        R"({"nested":{"role":1},"role":"user"})",
        R"({"role":["user"]})",
        R"({"role":"user"} trailing)",
        R"({"role":"user","timestamp":"t"}  )",
        "\"text\"",
    };
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\n";
    testing_rig::write_file(log(), text);
    auto all = session::read_session_messages("s1");
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t k = 0; k <= all.size(); ++k) {
        auto window = session::read_session_messages_range_from_path(log(), k, 1);
        if (k == all.size()) {
            EXPECT_TRUE(window.empty());
        } else {
            ASSERT_EQ(window.size(), 1u) << k;
            EXPECT_EQ(*session::write_session_message(window[0]), *session::write_session_message(all[k]))
                << k;
        }
    }
}

// Lines many blocks long, first in the file and in the middle, come back whole and in order: the
// tail joins the pieces of a line once, in the order they stand in the file.
TEST_F(MessagesTest, TailJoinsLongLinesInTheirOrder) {
    auto numbered = [](int n) {
        std::string t;
        for (int i = 0; i < n; ++i) t += std::to_string(i) + ",";
        return t;
    };
    const std::string first = numbered(20000);   // about 110 KB
    const std::string middle = numbered(30000);  // about 170 KB
    const std::string text = Json({{"role", "user"}, {"content", first}}).dump() + "\n" +
                             Json({{"role", "assistant"}, {"content", middle}}).dump() + "\n\n" +
                             Json({{"role", "user"}, {"content", "last"}}).dump() + "\n";
    testing_rig::write_file(log(), text);
    auto tail = session::read_session_messages_tail("s1", 10);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[0].content, first);
    EXPECT_EQ(tail[1].content, middle);
    EXPECT_EQ(tail[2].content, "last");
    auto two = session::read_session_messages_tail("s1", 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].content, middle);
}

TEST_F(MessagesTest, TailReadsBackwardsAcrossBlocks) {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += Json({{"role", "user"}, {"content", std::to_string(i)}}).dump() + "\r\n";
    std::string longline = Json({{"role", "assistant"}, {"content", std::string(20000, 'z')}}).dump();
    testing_rig::write_file(log(), text + "\n" + longline);
    auto tail = session::read_session_messages_tail("s1", 3);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[0].content, "2998");
    EXPECT_EQ(tail[2].content.get<std::string>().size(), 20000u);
    EXPECT_EQ(session::read_session_messages_tail("s1", 5000).size(), 3001u);
    EXPECT_TRUE(session::read_session_messages_tail("s1", 0).empty());
    auto window = session::read_session_messages_range_from_path(log(), 2990, 5);
    ASSERT_EQ(window.size(), 5u);
    EXPECT_EQ(window[0].content, "2990");
    EXPECT_TRUE(session::read_session_messages_range_from_path(log(), 5000, 5).empty());
}

TEST_F(MessagesTest, ForkWriterPutsRoleContentTimestampFirst) {
    auto m = session::parse_session_message_line(
        R"({"usage_prompt_tokens":5,"model":"m","timestamp":"t","content":"c","role":"assistant"})");
    EXPECT_EQ(*session::write_session_message(*m),
              R"({"role":"assistant","content":"c","timestamp":"t","model":"m","usage_prompt_tokens":5})");
}

}  // namespace

namespace {

// The count after an append, as the exchange takes it (the state before, the append, the recount),
// is the log's own count in every case: a new log, appends one after another (carried on without
// reading the new lines), a log another writer added to or cut meanwhile, one ending in a broken
// line, a lent long content, a refused content that writes nothing.
TEST_F(MessagesTest, CountAfterAnAppendIsTheLogsOwnCount) {
    const std::filesystem::path path = log();
    auto append_file = [](const std::filesystem::path& to, const std::string& text) {
        std::ofstream(to, std::ios::app | std::ios::binary) << text;
    };
    struct Step {
        const char* what;
        std::function<void()> before_append;  // another writer, if any
        bool pair;                            // a question and its answer, or one line
        std::string content;
        bool refused;
    };
    const std::string long_text = std::string(300000, 'x') + "\n\"引用\"";
    const std::vector<Step> steps = {
        {"new log", [] {}, true, "first", false},
        {"next pair", [] {}, true, "second", false},
        {"one line", [] {}, false, long_text, false},
        {"written by another", [&] { append_file(path, "{\"role\":\"user\"}\n"); }, true, "third", false},
        {"cut by another",
         [&] {
             std::string text = testing_rig::read_file(path);
             testing_rig::write_file(path, text.substr(0, text.find('\n') + 1));
         },
         false, "after cut", false},
        {"broken line", [&] { append_file(path, "{\"role\":\"assis"); }, true, "mended", false},
        {"after the mend", [] {}, false, "plain", false},
        {"refused", [] {}, false, "bad \xFF", true},
        {"after the refusal", [] {}, true, long_text, false},
    };
    for (const Step& step : steps) {
        step.before_append();
        const std::optional<session::LogState> before = session::log_state(path);
        std::string content = step.content;
        const session::LogLine question{"user", "问", "t", nullptr};
        const session::LogLine answer{"assistant", content, "t", nullptr};
        const util::Status written =
            session::append_message_pair(path, step.pair ? &question : nullptr, answer, &content);
        EXPECT_EQ(written.ok(), !step.refused) << step.what;
        EXPECT_EQ(session::recount_messages(path, before), session::count_messages(path)) << step.what;
    }
    EXPECT_EQ(session::count_messages(path), 8u);
}

}  // namespace
