// The scheduled-task commands through the real command table: the record on disk and in JSON, the
// "/cron" lines, the field rules (a refusal leaves the file byte-identical), hand edits, the
// display order, and two processes changing one store at once.
#include <gtest/gtest.h>

#include <sstream>

#include "scheduler/scheduler.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

using testing_rig::call;

namespace {

// The store's file under the test's own root. The parse error checked below quotes this same path.
std::filesystem::path tasks_file() {
    return testing_rig::vexalo_root() / "settings" / "scheduled_tasks.toml";
}

// The file's bytes, or "<absent>".
std::string snapshot() {
    // A missing file reads differently from an empty one, so a refusal that created an empty file
    // would show up as a change.
    return std::filesystem::exists(tasks_file()) ? testing_rig::read_file(tasks_file()) : "<absent>";
}

// Returns the whole reply, not just its data, because many callers expect a refusal. Check "ok"
// before reading "data".
app::Json create(const app::Json& req) {
    return call("create_scheduled_task_cmd", {{"req", req}}).reply;
}

// Used to hit the length limits exactly. The limits count characters: "字" takes three bytes in
// UTF-8, so 8000 of them are 24000 bytes and still accepted.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Writes a store by hand, as a user editing the file would.
void write_tasks(const std::string& toml) {
    // A test that has not yet created a task may have no settings directory, and writing the file
    // needs one.
    std::filesystem::create_directories(tasks_file().parent_path());
    testing_rig::write_file(tasks_file(), toml);
}

// One complete task as TOML; tables can be joined to make a longer store. `updated_at` is put in
// unchecked, so a test can pass text that is no time. `extra` follows the known keys and belongs
// to the same table.
std::string task_table(const std::string& id, const std::string& updated_at, const std::string& extra = "") {
    return "[[tasks]]\nid = \"" + id +
           "\"\ntitle = \"t\"\ncron = \"0 9 * * 1\"\nprompt = \"p\"\nmode = \"chat\"\n"
           "enabled = true\ncreated_at = \"2025-01-01T00:00:00+00:00\"\nupdated_at = \"" +
           updated_at + "\"\n" + extra + "\n";
}

}  // namespace

TEST(ScheduledTaskCommands, LineCreatesTheRecordWithItsKeysInOrder) {
    // The text before the bar is the schedule and the text after it the message. No title is
    // given, so it is derived from the message.
    auto r = call("create_scheduled_task_from_text_cmd", {{"text", "/cron 0 9 * * 1 | 写周报"}});
    ASSERT_TRUE(r.ok()) << r.body;
    const app::Json& t = r.data();
    std::vector<std::string> keys;
    // The body's key order, read from the text: the parsed value sorts its keys.
    std::string body = r.body;
    for (const char* k :
         {"id", "title", "cron", "prompt", "mode", "enabled", "created_at", "updated_at", "last_triggered_at",
          "last_run_status", "last_error", "last_session_id", "running_since"}) {
        keys.push_back(k);
    }
    // Each search starts at the previous hit, so a key that comes too early in the body is not
    // found again and the test fails at that key.
    std::size_t last = 0;
    for (const std::string& k : keys) {
        std::size_t at = body.find("\"" + k + "\":", last);
        ASSERT_NE(at, std::string::npos) << k;
        last = at;
    }
    // Together with the search above this rules out further keys: the thirteen names are all there
    // is.
    EXPECT_EQ(t.size(), 13u);
    EXPECT_EQ(t["cron"], "0 9 * * 1");
    EXPECT_EQ(t["prompt"], "写周报");
    EXPECT_EQ(t["title"], "写周报");
    EXPECT_EQ(t["mode"], "chat");
    EXPECT_EQ(t["enabled"], true);
    EXPECT_EQ(t["created_at"], t["updated_at"]);
    EXPECT_TRUE(t["created_at"].get<std::string>().ends_with("+00:00"));
    // Before the first run these five are null in the JSON reply. TOML has no null, so the file
    // leaves them out, as the last loop checks.
    for (const char* k :
         {"last_triggered_at", "last_run_status", "last_error", "last_session_id", "running_since"})
        EXPECT_TRUE(t[k].is_null()) << k;
    EXPECT_EQ(t["id"].get<std::string>().size(), 36u);

    std::string file = snapshot();
    // The first and the last hit being the same means that there is no second table.
    EXPECT_EQ(file.find("[[tasks]]"), file.rfind("[[tasks]]"));
    // The newline in front ties the name to the start of a line; otherwise "id" could be found
    // inside a longer key.
    for (const char* k : {"id", "title", "cron", "prompt", "mode", "enabled", "created_at", "updated_at"})
        EXPECT_NE(file.find(std::string("\n") + k + " = "), std::string::npos) << k;
    for (const char* k :
         {"last_triggered_at", "last_run_status", "last_error", "last_session_id", "running_since"})
        EXPECT_EQ(file.find(k), std::string::npos) << k;
}

TEST(ScheduledTaskCommands, CommandLines) {
    struct Case {
        std::string line;
        std::string cron;    // empty: refused
        std::string prompt;  // or the error
    };
    // Without a bar the schedule ends where the fields stop looking like cron: "0 9 * * 1 提醒 我"
    // gives five fields and the message "提醒 我". A field out of range then yields only the general
    // format error, while with a bar the schedule is known and the error names the field. The
    // full-width colon and bar work too, the "cron:" and "msg:" labels are dropped, and the
    // command word is case-sensitive.
    const Case cases[] = {
        {"/cron：0 0 9 * * * 提醒我喝水", "0 0 9 * * *", "提醒我喝水"},
        {"/cron 0 9 * * 1 提醒 我", "0 9 * * 1", "提醒 我"},
        {"新建定时任务：cron: */5 * * * * | msg: 喝水", "*/5 * * * *", "喝水"},
        {"/schedule 0 0 8 * * * ｜ 早报", "0 0 8 * * *", "早报"},
        {"/cron", "", "命令格式示例：/cron 0 9 * * 1 | 每周一 9 点输出项目周报（默认 chat 模式）"},
        {"/cron::：", "", "命令格式示例：/cron 0 9 * * 1 | 每周一 9 点输出项目周报（默认 chat 模式）"},
        {"hello", "", "不是定时任务命令"},
        {"/CRON 0 9 * * 1 | x", "", "不是定时任务命令"},
        {"/cron 0 9 * *", "", "命令格式错误，请使用：/cron <cron表达式> | <要发送给模型的消息>"},
        {"/cron 0 9 * * 9 提醒", "", "命令格式错误，请使用：/cron <cron表达式> | <要发送给模型的消息>"},
        {"/cron 0 9 * * 9 | 提醒", "", "Cron 表达式无效: 周字段的值 9 超出范围 0-7"},
        {"/cron 0 9 * * 1 |   ", "", "任务消息不能为空"},
    };
    for (const Case& c : cases) {
        // Taken anew for each line, since the accepted lines before it have added tasks to the
        // file.
        std::string before = snapshot();
        auto r = call("create_scheduled_task_from_text_cmd", {{"text", c.line}});
        ASSERT_TRUE(r.resolved) << c.line;
        // An empty `cron` marks a refusal, and `prompt` then holds the expected error.
        if (c.cron.empty()) {
            EXPECT_FALSE(r.ok()) << c.line;
            EXPECT_EQ(r.error(), c.prompt) << c.line;
            EXPECT_EQ(snapshot(), before) << c.line;
        } else {
            ASSERT_TRUE(r.ok()) << c.line << ": " << r.body;
            EXPECT_EQ(r.data()["cron"], c.cron) << c.line;
            EXPECT_EQ(r.data()["prompt"], c.prompt) << c.line;
        }
    }
}

TEST(ScheduledTaskCommands, RefusalsLeaveTheFileByteIdentical) {
    struct Case {
        app::Json req;
        std::string error;  // prefix
    };
    // Valid as it stands. with() copies it and changes one key, so each refusal has a single
    // cause.
    const app::Json base{{"cron", "0 0 9 * * *"}, {"prompt", "喝水"}};
    auto with = [&](const char* key, app::Json value) {
        app::Json r = base;
        r[key] = std::move(value);
        return r;
    };
    // The long schedule is just over its limit: 10 characters, 55 times "1," and a final "1" make
    // 121. The strings with a NUL need an explicit length, because a plain literal would end at
    // it: "喝", the NUL and "水" are 3 + 1 + 3 = 7 bytes.
    const Case cases[] = {
        {with("cron", "0 9 * *"),
         "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）"},
        {with("cron", "61 * * * * *"), "Cron 表达式无效: "},
        {with("cron", "0 0 9 * * 8"), "Cron 表达式无效: "},
        {with("cron", "0 0 9 ? * 2"), "Cron 表达式无效: "},
        {with("cron", "   "), "Cron 表达式不能为空"},
        {with("cron", "0 0 9 * * " + repeat("1,", 55) + "1"), "Cron 表达式过长，请控制在 120 字以内"},
        {with("prompt", repeat("字", 8001)), "任务消息过长，请控制在 8000 字以内"},
        {with("prompt", " \n "), "任务消息不能为空"},
        {with("title", repeat("题", 65)), "任务标题过长，请控制在 64 字以内"},
        {with("mode", "foo"), "mode 仅支持 chat"},
        {with("prompt", std::string("喝\0水", 7)), "任务消息不能包含空字符（U+0000）"},
        {with("title", std::string("a\0b", 3)), "任务标题不能包含空字符（U+0000）"},
    };
    // Once with no file, once with a file holding one task.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            std::string before = snapshot();
            app::Json reply = create(c.req);
            EXPECT_FALSE(reply["ok"].get<bool>()) << c.req.dump();
            // Only the start is compared, since some cron errors go on with a detail about the
            // field.
            EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << reply.dump();
            EXPECT_EQ(snapshot(), before) << c.req.dump();
        }
        // Creates the task that the second round needs in the file, and proves that the base
        // request is accepted without the changes.
        ASSERT_TRUE(create(base)["ok"].get<bool>());
    }

    struct Accepted {
        app::Json req;
        std::string mode;
    };
    // The accepted side of the same limits: 11 characters, 54 times "1," and a final "1" make
    // exactly 120, and 8000 and 64 characters pass where one more fails. Names of days and months
    // may be in either case, Sunday is 0 or 7, and the mode "Agent" is turned into "chat".
    const Accepted accepted[] = {
        {with("cron", "0 0 9 * * MON"), "chat"},
        {with("cron", "0 0 9 * * sun"), "chat"},
        {with("cron", "0 0 9 * * 0"), "chat"},
        {with("cron", "0 0 9 * * 7"), "chat"},
        {with("cron", "0 0 9 * JAN-MAR 1-5"), "chat"},
        {with("mode", "Agent"), "chat"},
        {with("prompt", repeat("字", 8000)), "chat"},
        {with("title", repeat("题", 64)), "chat"},
        {with("cron", "00 0 9 * * " + repeat("1,", 54) + "1"), "chat"},
    };
    for (const Accepted& a : accepted) {
        app::Json reply = create(a.req);
        ASSERT_TRUE(reply["ok"].get<bool>()) << a.req.dump() << " → " << reply.dump();
        EXPECT_EQ(reply["data"]["mode"], a.mode);
        // The schedule is kept as it was typed: "sun" is not rewritten to a number.
        EXPECT_EQ(reply["data"]["cron"], a.req["cron"]);
    }
}

TEST(ScheduledTaskCommands, NulInPromptOrTitleIsRefusedByUpdateAndCommandLine) {
    app::Json created = create({{"cron", "0 0 9 * * *"}, {"prompt", "喝水"}});
    ASSERT_TRUE(created["ok"].get<bool>()) << created.dump();
    const std::string id = created["data"]["id"];
    // The length is given because the constructor would otherwise stop at the NUL and leave just
    // "a".
    const std::string nul_text("a\0b", 3);
    const std::string before = snapshot();

    auto update = [&](const char* key) {
        // Sends the id and one bad field only, so the refusal can come from nothing else.
        return call("update_scheduled_task_cmd", {{"req", {{"id", id}, {key, nul_text}}}});
    };
    auto prompt = update("prompt");
    EXPECT_EQ(prompt.error(), "任务消息不能包含空字符（U+0000）");
    auto title = update("title");
    EXPECT_EQ(title.error(), "任务标题不能包含空字符（U+0000）");
    auto line = call("create_scheduled_task_from_text_cmd", {{"text", "/cron 0 9 * * 1 | " + nul_text}});
    EXPECT_EQ(line.error(), "任务消息不能包含空字符（U+0000）");
    // One comparison covers all three refusals, as none of them may have written anything.
    EXPECT_EQ(snapshot(), before);
}

TEST(ScheduledTaskCommands, UpdateAndDelete) {
    // The uneven spaces and line breaks in the prompt matter later, when the title is derived from
    // it.
    app::Json made = create({{"cron", "0 0 9 * * *"}, {"prompt", "  喝  水\n\n提醒 "}, {"title", "原标题"}});
    ASSERT_TRUE(made["ok"].get<bool>());
    const std::string id = made["data"]["id"];
    // A later second, so updated_at visibly moves.
    scheduler::set_clock_for_tests([] { return std::chrono::system_clock::now() + std::chrono::hours(1); });

    // The spaces around the id are trimmed before the lookup, and fields left out of the request
    // keep their values.
    auto disabled =
        call("update_scheduled_task_cmd", {{"req", {{"id", " " + id + " "}, {"enabled", false}}}});
    ASSERT_TRUE(disabled.ok()) << disabled.body;
    // Built from the created task with two fields changed. Comparing whole objects shows that
    // nothing else moved.
    app::Json expected = made["data"];
    expected["enabled"] = false;
    expected["updated_at"] = disabled.data()["updated_at"];
    EXPECT_EQ(disabled.data(), expected);
    EXPECT_NE(disabled.data()["updated_at"], made["data"]["updated_at"]);

    std::string before = snapshot();
    // The new prompt is fine and the schedule is not. An update is taken as a whole or not at all,
    // so the prompt must not reach the file either.
    auto bad =
        call("update_scheduled_task_cmd", {{"req", {{"id", id}, {"prompt", "新的"}, {"cron", "0 9 * *"}}}});
    EXPECT_EQ(bad.error(), "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）");
    EXPECT_EQ(snapshot(), before);

    // A blank title asks for a new one from the prompt: "  喝  水\n\n提醒 " becomes "喝 水 提醒". The
    // result also shows that the refused prompt above was not kept.
    auto retitled = call("update_scheduled_task_cmd", {{"req", {{"id", id}, {"title", "  "}}}});
    ASSERT_TRUE(retitled.ok());
    EXPECT_EQ(retitled.data()["title"], "喝 水 提醒");

    EXPECT_EQ(call("update_scheduled_task_cmd", {{"req", {{"id", "nope"}}}}).error(), "定时任务不存在: nope");
    EXPECT_EQ(call("delete_scheduled_task_cmd", {{"taskId", "nope"}}).error(), "定时任务不存在: nope");
    EXPECT_EQ(call("delete_scheduled_task_cmd", {{"taskId", " "}}).error(), "任务 ID 不能为空");
    auto deleted = call("delete_scheduled_task_cmd", {{"taskId", id}});
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(deleted.data().is_null());
    EXPECT_TRUE(call("list_scheduled_tasks_cmd").data().empty());
    // The test clock belongs to the whole process, so the real one is put back for the tests that
    // follow.
    scheduler::set_clock_for_tests({});
}

TEST(ScheduledTaskCommands, DerivedTitles) {
    struct Case {
        std::string prompt;
        std::string title;
    };
    // Runs of whitespace become one space and the ends are trimmed, then the text is cut at 24
    // characters, not bytes. The cut comes last: "one two three four five " is exactly 24 long
    // with its final space, which stays.
    const Case cases[] = {
        {"  a\n\n b  ", "a b"},
        {repeat("长", 30), repeat("长", 24)},
        {"one two three four five six seven", "one two three four five "},
    };
    for (const Case& c : cases) EXPECT_EQ(scheduler::derive_title_from_prompt(c.prompt), c.title) << c.prompt;
}

TEST(ScheduledTaskStore, HandEditsAreSeenNormalisedOrRefused) {
    // Listing without a file gives an empty list and does not create the file. An empty array and
    // a file without the key "tasks" also read as no tasks.
    EXPECT_TRUE(call("list_scheduled_tasks_cmd").data().empty());
    EXPECT_FALSE(std::filesystem::exists(tasks_file()));
    write_tasks("tasks = []\n");
    EXPECT_TRUE(call("list_scheduled_tasks_cmd").data().empty());
    write_tasks("other = 1\n");
    EXPECT_TRUE(call("list_scheduled_tasks_cmd").data().empty());

    std::string agent = task_table("a1", "2025-01-01T00:00:00+00:00");
    // The 13 is the length of mode = "chat" with its quotes, so exactly that text is replaced.
    agent.replace(agent.find("mode = \"chat\""), 13, "mode = \"AGENT \"");
    write_tasks(agent);
    auto listed = call("list_scheduled_tasks_cmd");
    ASSERT_TRUE(listed.ok()) << listed.body;
    EXPECT_EQ(listed.data()[0]["mode"], "chat");
    // Listing can write: a mode put right while reading is stored back in the file.
    EXPECT_NE(snapshot().find("mode = \"chat\""), std::string::npos);

    std::string missing = task_table("a1", "2025-01-01T00:00:00+00:00");
    // Removes the created_at line up to the start of the next key, leaving valid TOML that lacks
    // one required field.
    missing.erase(missing.find("created_at"), missing.find("updated_at") - missing.find("created_at"));
    write_tasks(missing);
    auto refused = call("list_scheduled_tasks_cmd");
    EXPECT_TRUE(refused.error().starts_with("解析定时任务存储失败 " + tasks_file().string() + ": "))
        << refused.body;
    EXPECT_NE(refused.error().find("created_at"), std::string::npos);
    // Every operation fails the same way and the file is never overwritten.
    auto created = create({{"cron", "0 0 9 * * *"}, {"prompt", "x"}});
    EXPECT_TRUE(created["error"].get<std::string>().starts_with("解析定时任务存储失败 "));
    EXPECT_EQ(snapshot(), missing);
}

TEST(ScheduledTaskStore, ListsNewestFirstThenByLargerId) {
    // The offsets count: "a" is 2025-01-02 16:00 in UTC and so the newest. "b" and "c" share a
    // second, since the 0.9 is ignored, and the larger id goes first. "d" is a day older, and "z",
    // whose time cannot be read, comes last.
    write_tasks(task_table("b", "2025-01-02T00:00:00.900+00:00") +
                task_table("c", "2025-01-02T00:00:00+00:00") + task_table("z", "not a time") +
                task_table("a", "2025-01-03T00:00:00+08:00") + task_table("d", "2025-01-01T00:00:00Z"));
    auto listed = call("list_scheduled_tasks_cmd");
    ASSERT_TRUE(listed.ok()) << listed.body;
    std::vector<std::string> ids;
    for (const auto& t : listed.data()) ids.push_back(t["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b", "d", "z"}));
}

TEST(ScheduledTaskStore, UnchangedFileIsParsedOnceAndAnotherWriterIsSeen) {
    ASSERT_TRUE(create({{"cron", "0 0 9 * * *"}, {"prompt", "x"}})["ok"].get<bool>());
    // Read after the create, so only parses made by the three lists would count.
    std::uint64_t parses = scheduler::store_parse_count();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call("list_scheduled_tasks_cmd").data().size(), 1u);
    EXPECT_EQ(scheduler::store_parse_count(), parses);

    // Same size, same modification time, new content: the replaced file's inode gives it away.
    std::string text = snapshot();
    auto at = std::filesystem::last_write_time(tasks_file());
    std::string edited = text;
    // Both texts are 12 characters long, so the file keeps its size.
    edited.replace(edited.find("prompt = \"x\""), 12, "prompt = \"y\"");
    std::filesystem::path other = tasks_file().string() + ".other";
    testing_rig::write_file(other, edited);
    // The time is set before the rename, which carries it along with the file to the new name.
    std::filesystem::last_write_time(other, at);
    std::filesystem::rename(other, tasks_file());
    EXPECT_EQ(call("list_scheduled_tasks_cmd").data()[0]["prompt"], "y");
}

// Two driver processes creating 25 tasks each through one store: none is lost.
TEST(ScheduledTaskStore, TwoProcessesCreatingAtOnceLoseNothing) {
    // One JSON command per line, as the driver reads them from stdin. Both processes get the same
    // input, so each prompt is created twice.
    std::string lines;
    for (int i = 0; i < 25; ++i) {
        lines +=
            app::Json{{"id", i},
                      {"cmd", "create_scheduled_task_cmd"},
                      {"args", {{"req", {{"cron", "0 0 9 * * *"}, {"prompt", "p" + std::to_string(i)}}}}}}
                .dump() +
            "\n";
    }
    std::filesystem::path input = testing_rig::home() / "lines.jsonl";
    testing_rig::write_file(input, lines);
    std::string ipc = (testing_rig::bin_dir() / "vexalo-ipc").string();
    std::string out1 = (testing_rig::home() / "out1.jsonl").string();
    std::string out2 = (testing_rig::home() / "out2.jsonl").string();
    // Each process writes to a file of its own, so lines cannot mix. The shell's wait returns zero
    // without operands, so the replies, not the status, show whether the commands worked.
    auto run = testing_rig::run_process("(" + ipc + " --stdio < " + input.string() + " > " + out1 + " & " +
                                        ipc + " --stdio < " + input.string() + " > " + out2 +
                                        " & wait) && cat " + out1 + " " + out2);
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t ok = 0;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        if (line.empty()) continue;
        app::Json j = app::Json::parse(line);
        // Lines without a reply are passed over; only successful replies count.
        if (j.contains("reply") && j["reply"]["ok"].get<bool>()) ++ok;
    }
    EXPECT_EQ(ok, 50u) << run.out;
    auto listed = call("list_scheduled_tasks_cmd");
    ASSERT_TRUE(listed.ok()) << listed.body;
    // Compared with the count of replies this finds lost updates: if one process saved over the
    // other's task, all 50 replies could be fine and the list still be shorter.
    EXPECT_EQ(listed.data().size(), 50u);
}

// Keys a newer version added to a task survive an update through the command, after the known keys,
// as the same TOML values; the task written back again stays byte for byte.
TEST(ScheduledTaskStore, KeysOfANewerVersionAreWrittenBack) {
    // Only "a1" has keys that the program does not know. "b2" is there to show that they do not
    // spread.
    write_tasks(task_table("a1", "2025-01-01T00:00:00+00:00",
                           "notify = { channel = \"feishu\", retries = 3 }\ntags = [\"周报\", \"work\"]\n") +
                task_table("b2", "2025-01-02T00:00:00+00:00"));
    auto r = call("update_scheduled_task_cmd", {{"req", {{"id", "a1"}, {"prompt", "新的"}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    // The unknown keys live in the file only; the reply does not show them.
    EXPECT_FALSE(r.data().contains("notify"));
    const std::string text = snapshot();
    const std::size_t a1 = text.find("id = \"a1\"");
    const std::size_t b2 = text.find("id = \"b2\"");
    ASSERT_NE(a1, std::string::npos);
    ASSERT_NE(b2, std::string::npos);
    // The order of the two tasks in the file is not taken for granted: the text of "a1" runs to
    // "b2" if that comes later, else to the end of the file.
    const std::size_t first_end = a1 < b2 ? b2 : text.size();
    const std::string a1_text = text.substr(a1, first_end - a1);
    EXPECT_NE(a1_text.find("prompt = \"新的\""), std::string::npos) << text;
    // The newlines at both ends make this a whole line, so the inline table must come back in the
    // same form.
    EXPECT_NE(a1_text.find("\nnotify = { channel = \"feishu\", retries = 3 }\n"), std::string::npos) << text;
    EXPECT_NE(a1_text.find("\ntags = [\"周报\", \"work\"]\n"), std::string::npos) << text;
    EXPECT_LT(a1_text.find("updated_at"), a1_text.find("notify")) << text;
    EXPECT_EQ(text.find("notify"), text.rfind("notify"));  // the other task gained nothing
    // The same update again changes no value, so anything that differs apart from the time would
    // come from the writing itself.
    ASSERT_TRUE(call("update_scheduled_task_cmd", {{"req", {{"id", "a1"}, {"prompt", "新的"}}}}).ok());
    std::string again = snapshot();
    // Only the update time may differ.
    auto without_times = [](std::string s) {
        // Cuts out each update time up to the end of its line and keeps the newline, so both texts
        // still have the same number of lines.
        for (std::size_t at = s.find("updated_at = \""); at != std::string::npos; at = s.find("updated_at = \"", at + 1))
            s.erase(at, s.find('\n', at) - at);
        return s;
    };
    EXPECT_EQ(without_times(again), without_times(text));
}
