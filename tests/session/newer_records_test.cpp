// Records written by a newer version: fields this version does not know survive its saves, in
// their order after its own, and a record it cannot read at all is kept beside before a save
// replaces it, with a word in the log naming the file.
#include "fixture.hpp"

#include <filesystem>
#include <string>

#include "logging/logging.hpp"

using app::Json;
using session_test::SessionTest;
using testing_rig::call;

namespace {

class NewerRecordsTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        (void)log_file();
    }
    // The log opens once a process, in the home of the first test that starts it.
    static const std::filesystem::path& log_file() {
        static const std::filesystem::path path = [] {
            testing_rig::start_logging_once();
            return logging::current_log_file();
        }();
        return path;
    }
    static std::string logs() {
        logging::flush_logs();
        return testing_rig::read_file(log_file());
    }
};

// A save that changes nothing in the record (the pin set to what it is) writes today's file byte for
// byte; with a newer version's fields in it, those follow today's fields as the newer file had them.
TEST_F(NewerRecordsTest, StateFileKeepsUnknownFieldsAndTodaysFilesStayByteForByte) {
    write("s1", "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
    ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", "s1"}, {"title", "标题"}}).ok());
    const std::string today = read("s1", "state.json");
    ASSERT_TRUE(call("set_session_pinned_cmd", {{"sessionId", "s1"}, {"pinned", false}}).ok());
    EXPECT_EQ(read("s1", "state.json"), today);

    // The newer fields come first in its file, one of them an object whose keys are not sorted.
    ASSERT_EQ(today.rfind("{\n", 0), 0u);
    const std::string newer = "{\n  \"zeta_labels\": [\"b\", \"a\"],\n"
                              "  \"workspace\": {\"z\": 1, \"a\": {\"y\": true, \"b\": null}},\n" +
                              today.substr(2);
    write("s1", "state.json", newer);
    session::clear_all_caches();
    ASSERT_TRUE(call("set_session_pinned_cmd", {{"sessionId", "s1"}, {"pinned", false}}).ok());
    const std::string kept_part =
        ",\n  \"zeta_labels\": [\n    \"b\",\n    \"a\"\n  ],\n  \"workspace\": {\n    \"z\": 1,\n"
        "    \"a\": {\n      \"y\": true,\n      \"b\": null\n    }\n  }\n}";
    EXPECT_EQ(read("s1", "state.json"), today.substr(0, today.size() - 2) + kept_part);

    // A rename and a turn's record both go through the same save: the fields are still there after
    // several, and the session list and detail read the record as before.
    ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", "s1"}, {"title", "新标题"}}).ok());
    ASSERT_TRUE(session::update_session_state("s1", session::SessionState::Completed, std::nullopt,
                                              std::nullopt)
                    .ok());
    Json s = state("s1");
    EXPECT_EQ(s["title"], "新标题");
    EXPECT_EQ(s["state"], "completed");
    EXPECT_EQ(s["workspace"], Json::parse(R"({"z":1,"a":{"y":true,"b":null}})"));
    EXPECT_EQ(s["zeta_labels"], Json::parse(R"(["b","a"])"));
    const std::string text = read("s1", "state.json");
    EXPECT_LT(text.find("\"fork_at_message_index\""), text.find("\"zeta_labels\""));
    auto list = call("list_sessions", Json::object());
    ASSERT_TRUE(list.ok()) << list.body;
    EXPECT_EQ(list.body.find("zeta_labels"), std::string::npos);
}

TEST_F(NewerRecordsTest, TaskFileKeepsUnknownFieldsThroughARename) {
    write("s1", "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
    ASSERT_TRUE(session::start_task("s1", "agent", "旧标题", std::nullopt).ok());
    Json today = Json::parse(read("s1", "task.json"));
    EXPECT_EQ(today.size(), 9u);  // a file of today has nothing else
    std::string text = read("s1", "task.json");
    write("s1", "task.json",
          "{\"owner_device\": {\"name\": \"机\", \"id\": 7},\n" + text.substr(2, text.size() - 3) +
              ",\n \"retries\": [3, 1]}");
    session::clear_all_caches();
    ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", "s1"}, {"title", "新名字"}}).ok());
    text = read("s1", "task.json");
    Json t = Json::parse(text);
    EXPECT_EQ(t["title"], "新名字");
    EXPECT_EQ(t["steps"], today["steps"]);
    const std::string tail = ",\n  \"owner_device\": {\n    \"name\": \"机\",\n    \"id\": 7\n  },\n"
                             "  \"retries\": [\n    3,\n    1\n  ]\n}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_FALSE(std::filesystem::exists(dir("s1") / "task.json.bak"));
}

// A task.json that does not read as a record (cut off, or of a status this version does not know)
// is replaced by the lifecycle's own record; its text is kept as task.json.bak first and the log
// names the file. A sound file and a blank one leave no backup.
TEST_F(NewerRecordsTest, UnreadableTaskFileIsKeptBesideAndNamedInTheLog) {
    struct Case {
        const char* text;
        bool kept;
    };
    const Case cases[] = {
        {R"({"status":"running","progress":8,"title":"半)", true},
        {R"({"status":"archived","progress":8,"title":"t","description":"d"})", true},
        {R"({"status":"paused","progress":8,"title":"t","description":"d"})", false},
        {" \n", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string id = "t" + std::to_string(n++);
        write(id, "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
        write(id, "task.json", c.text);
        ASSERT_TRUE(session::complete_task(id, "完成").ok());
        EXPECT_EQ(Json::parse(read(id, "task.json"))["status"], "completed");
        ASSERT_EQ(std::filesystem::exists(dir(id) / "task.json.bak"), c.kept);
        const std::string path = (dir(id) / "task.json").string();
        EXPECT_EQ(logs().find(path) != std::string::npos, c.kept);
        if (!c.kept) continue;
        EXPECT_EQ(read(id, "task.json.bak"), c.text);
        ASSERT_TRUE(session::complete_task(id, "再次").ok());
        EXPECT_EQ(read(id, "task.json.bak"), c.text);
    }
    EXPECT_NE(logs().find("任务状态文件无法解析"), std::string::npos);
}

TEST_F(NewerRecordsTest, UnreadableStateFileIsNamedInTheLog) {
    write("d1", "state.json", "{\"title\": \"半截");
    write("d1", "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
    ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", "d1"}, {"title", "新标题"}}).ok());
    const std::string log = logs();
    EXPECT_NE(log.find("会话状态文件无法解析"), std::string::npos) << log;
    EXPECT_NE(log.find((dir("d1") / "state.json").string()), std::string::npos);
    EXPECT_EQ(read("d1", "state.json.bak"), "{\"title\": \"半截");
}

}  // namespace
