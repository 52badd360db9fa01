// Tasks: steps from replies, progress, task.json and its lifecycle, task failure and the task list.
#include "fixture.hpp"

#include <optional>
#include <string_view>

#include "util/text.hpp"

using app::Json;
using session::TaskStatus;
using session::TaskStep;
using session_test::SessionTest;
using testing_rig::call;

namespace {

// Runs the task code of session against small replies and session folders, and compares the
// results with expected steps, numbers and JSON. The early tests are pure: text or a status goes
// in, and steps, a progress figure or a parsed record comes out. The later ones go through the
// disk: a lifecycle call or a direct write puts task.json and state.json in place, and the test
// then reads the files back or asks for the list. Because loaded tasks and the list are cached, a
// test that writes files behind the cache's back clears it or checks that the change is noticed.
class TasksTest : public SessionTest {};

// Each expected step is the label, then done, then in progress. A reply with no plan in it must
// give an empty list.
TEST_F(TasksTest, StepsFromReplies) {
    struct Case {
        const char* reply;
        std::vector<TaskStep> steps;
    };
    // The odd rows mark the limits between the kinds of line. "10 [x] item" has no separator after
    // its number, so neither number nor marker is recognised. "1. [x] <- note" has a marker but no
    // label before the arrow, so it falls through to the plain numbered reading, which keeps "[x]"
    // as its label. One plain bullet is not taken as a plan, two are, and "+" counts as a bullet
    // only in front of a marker.
    const Case cases[] = {
        {"- [x] 读取配置\n- [ ] 修改代码\n- [-] 运行测试",
         {{"读取配置", true, false}, {"修改代码", false, false}, {"运行测试", false, true}}},
        {"1. [x] 准备环境\n1、✅ 完成\n2) ⏳ 部署",
         {{"准备环境", true, false}, {"完成", true, false}, {"部署", false, true}}},
        {"10 [x] item", {}},
        {"[x] <- note", {}},
        {"1. [x] <- note", {{"[x]", false, false}}},
        {"1. 分析需求\n2. 编写代码\n3) 测试",
         {{"分析需求", false, false}, {"编写代码", false, false}, {"测试", false, false}}},
        {"1 分析", {}},
        {"- 甲\n* 乙", {{"甲", false, false}, {"乙", false, false}}},
        {"- 甲", {}},
        {"+ 甲\n+ 乙", {}},
        {"- [?] 甲\n- [?] 乙", {}},
        {"- [x] -- 清理 -- <- 已完成", {{"清理", true, false}}},
        {"- [x] 读取配置\r\n- [ ] 修改代码\r\n- [-] 运行测试\r\n",
         {{"读取配置", true, false}, {"修改代码", false, false}, {"运行测试", false, true}}},
    };
    for (const Case& c : cases) EXPECT_EQ(session::extract_task_steps(c.reply), c.steps) << c.reply;
    // The label ends at the arrow; what follows is a remark. When nothing stands before the arrow
    // the result is empty, and the reading below drops such a step.
    EXPECT_EQ(session::clean_step_label("Write tests <- from review"), "Write tests");
    EXPECT_EQ(session::clean_step_label(" <- x"), "");
}

// The reading of steps as it was before lines were sifted by their first character: every line
// trimmed and tried by each pass in turn. Kept here as the judge of the faster reading.
std::vector<TaskStep> steps_line_by_line(std::string_view text) {
    // substr stops at the end of s, so a line shorter than the prefix compares unequal and is
    // never read past its end.
    auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
    // Trims the front only, using the same idea of white space as util::trim: the offset of the
    // trimmed view within s tells how much to drop. An all-blank s returns early, before any
    // pointers are subtracted.
    auto ltrim = [](std::string_view s) {
        std::string_view t = util::trim(s);
        return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
    };
    // Takes digits, optional white space and one separator off the front, so "4 .x" gives "x",
    // while "10 [x] item" gives nothing. What follows the separator is returned untrimmed and may
    // be empty, as with "1.".
    auto after_number = [&](std::string_view s) -> std::optional<std::string_view> {
        std::size_t d = 0;
        while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
        if (d == 0) return std::nullopt;
        std::string_view rest = ltrim(s.substr(d));
        if (rest.empty()) return std::nullopt;
        if (rest[0] == '.' || rest[0] == ')') return rest.substr(1);
        // This separator takes several bytes in UTF-8, so its own length is skipped; dropping one
        // byte would leave a broken character at the start of the label.
        if (starts(rest, "、")) return rest.substr(std::string_view("、").size());
        return std::nullopt;
    };
    // Calls f with each line that is not blank after trimming, which also removes the CR of a CRLF
    // ending. The bound is <= because a text ending in a newline leaves start equal to its size;
    // find then returns npos and the loop ends after one last blank line.
    auto each_line = [&](auto f) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t nl = text.find('\n', start);
            std::string_view t = util::trim(
                text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
            if (!t.empty()) f(t);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    };
    struct Marker {
        std::string_view text;
        bool done, in_progress;
    };
    // No marker is the beginning of another, so the order of the table does not affect which one
    // matches.
    static constexpr Marker markers[] = {
        {"[x]", true, false},    {"[X]", true, false},  {"\u2611", true, false},  {"\u2705", true, false},
        {"\u2714", true, false}, {"[ ]", false, false}, {"\u2610", false, false}, {"\u2B1C", false, false},
        {"[-]", false, true},    {"[>]", false, true},  {"\u23F3", false, true},  {"\U0001F504", false, true},
    };
    std::vector<TaskStep> steps;
    // First pass: lines with a marker. At most one bullet and then one number are taken off, in
    // that order, so "- 1. [x] a" is recognised but "1. - [x] a" is not.
    each_line([&](std::string_view t) {
        for (std::string_view bullet : {"- ", "* ", "+ ", "\u2022 "}) {
            if (starts(t, bullet)) {
                t = ltrim(t.substr(bullet.size()));
                break;
            }
        }
        if (auto rest = after_number(t)) t = ltrim(*rest);
        t = util::trim(t);
        // The size is in bytes, and the shortest markers, such as "[x]", are three bytes long, so
        // a shorter line cannot match.
        if (t.size() < 3) return;
        for (const Marker& m : markers) {
            if (!starts(t, m.text)) continue;
            std::string label = session::clean_step_label(t.substr(m.text.size()));
            if (!label.empty()) steps.push_back({std::move(label), m.done, m.in_progress});
            // The line is settled by its first matching marker, even when its label came out empty
            // and no step was added.
            return;
        }
    });
    // One marked step is enough to make the later passes unnecessary, so plain numbered lines or
    // bullets beside a checklist are ignored.
    if (!steps.empty()) return steps;
    // Second pass: numbered lines, reached only when no marked line gave a step. A number alone is
    // no sign of progress, so these steps are neither done nor in progress.
    each_line([&](std::string_view t) {
        auto source = after_number(t);
        if (!source) return;
        std::string label = session::clean_step_label(*source);
        if (!label.empty()) steps.push_back({std::move(label), false, false});
    });
    if (!steps.empty()) return steps;
    each_line([&](std::string_view t) {
        std::string_view rest;
        if (t.size() >= 2 && (starts(t, "- ") || starts(t, "* "))) {
            rest = t.substr(2);
        } else if (t.size() >= 4 && starts(t, "\u2022 ")) {
            // The bullet is three bytes and the space one, hence four here against two for "- "
            // and "* ".
            rest = t.substr(4);
        } else {
            return;
        }
        // A bracket right after the bullet that the first pass did not accept, such as "[?]", is
        // an unknown marker and must not become part of a label.
        if (starts(rest, "[")) return;
        std::string label = session::clean_step_label(rest);
        if (!label.empty()) steps.push_back({std::move(label), false, false});
    });
    // Plain bullets are common in prose, so a single one is discarded; the marked and numbered
    // passes accept one step.
    if (steps.size() >= 2) return steps;
    return {};
}

// Lines that open with white space of every kind (ideographic space, NEL, no-break space, tabs,
// CR), with bytes that are not UTF-8 where a line starts, markers behind numbers and bullets, and
// long answers whose few plan lines sit among prose: the same steps as the line-by-line reading.
TEST_F(TasksTest, StepsAsTheLineByLineReadingFindsThem) {
    // Only the texts are listed, since the expected steps come from steps_line_by_line. A change
    // to what counts as a step has to be made there as well, or this test fails.
    const std::string texts[] = {
        "",
        "\n\n\n",
        "正文\n\u3000- [x] 全角空格后的步骤\n\u3000- [ ] 第二步",
        "\u00a0* 甲\n\u0085* 乙\n\t\v\f- 丙",
        "\r\n1. 一\r\n2) 二\r\n",
        "\xff- [x] 坏字节在前\n\xe3\x80- [x] 断开的空格\n- [x] 好的",
        "   \u2022 项目一\n\u2022 项目二\n\u2022项目三",
        "\u2705 完成\n\u23f3 进行中\n\U0001F504 重试\n\u2b1c 未开始",
        "12、 [>] 编号后的标记\n+ [X] 加号后的标记",
        "[x]\n[ ] \n- [-] -- <- 只剩箭头",
        "\u2003\u2028- 段落分隔后的项目\n\u202f- 窄空格后的项目",
        "代码 `x = 1`\n\"引用\" path\\to\n- 甲\n表格 | a | b |\n- 乙\n",
        "1.\n2)\n3、\n4 .x\n5.  y",
    };
    for (const std::string& t : texts) EXPECT_EQ(session::extract_task_steps(t), steps_line_by_line(t)) << t;
    // Long answers: a plan of each kind buried in about 2 MB of prose, and prose alone.
    const std::string prose_words[] = {"流式输出", " text ", "\n",        "模型的回答",
                                       "\"引用\"", "\n   ",  " path\\to "};
    std::string prose;
    // The seven pieces repeat until 2,097,152 bytes are reached. None of them puts a bullet,
    // number or marker at the start of a line, so the prose by itself must give no steps.
    for (std::size_t i = 0; prose.size() < (2u << 20); ++i) prose += prose_words[i % std::size(prose_words)];
    for (const std::string plan : {"", "\n- [x] 读取\n- [ ] 修改\n", "\n1. 甲\n2. 乙\n", "\n- 甲\n- 乙\n"}) {
        // The plan follows half of the prose and precedes a full copy of it. The halfway cut may
        // split a character, but the newlines around each plan keep its lines whole.
        const std::string text = prose.substr(0, prose.size() / 2) + plan + prose;
        const auto steps = session::extract_task_steps(text);
        EXPECT_EQ(steps, steps_line_by_line(text)) << plan;
        // The fixed count guards against both readings agreeing on a wrong answer, such as finding
        // nothing at all.
        EXPECT_EQ(steps.size(), plan.empty() ? 0u : 2u) << plan;
    }
}

TEST_F(TasksTest, ProgressCases) {
    TaskStep done{"a", true, false}, open{"b", false, false}, busy{"c", false, true};
    struct Case {
        TaskStatus status;
        std::uint8_t stored;
        std::vector<TaskStep> steps;
        int expected;
    };
    // The figures fit the share of done steps, with ten points more when one is in progress: 2 of
    // 3 is 66.7, so 67, or 77 with a busy step, and 1 of 2 gives 60. A running task stays at 99
    // even with every step done, and a completed one is 100 whatever was stored. Without steps the
    // stored number is held to limits that depend on the status: 55 queued becomes 40, 2 failed
    // becomes 5 and 0 paused becomes 1.
    const Case cases[] = {
        {TaskStatus::Running, 0, {done, done, open}, 67},
        {TaskStatus::Running, 0, {done, done, busy}, 77},
        {TaskStatus::Running, 0, {done, busy}, 60},
        {TaskStatus::Running, 0, {done, done, done, done}, 99},
        {TaskStatus::Completed, 3, {open}, 100},
        {TaskStatus::Queued, 55, {}, 40},
        {TaskStatus::Failed, 2, {}, 5},
        {TaskStatus::Paused, 0, {}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(session::normalize_progress(c.status, c.stored, c.steps), c.expected) << c.expected;
}

TEST_F(TasksTest, StepsFitTheStatus) {
    using session::normalize_steps_for_status;
    // Returns the sole step, or a label that no case expects when there are none or several, so a
    // wrong count fails the comparison and does not index an empty list.
    auto only = [](const std::vector<TaskStep>& s) { return s.size() == 1 ? s[0] : TaskStep{"<many>"}; };
    // The derived "in progress" label is swapped for its completed wording, and the step's flags
    // follow the status.
    EXPECT_EQ(
        only(normalize_steps_for_status(TaskStatus::Completed, {{" 会话推导：任务处理中 ", false, true}})),
        (TaskStep{"会话推导：任务已完成", true, false}));
    // A blank label on a failed task becomes the standard failure text, and its done flag is
    // cleared.
    EXPECT_EQ(only(normalize_steps_for_status(TaskStatus::Failed, {{"   ", true, false}})),
              (TaskStep{"会话推导：处理失败，请查看会话详情", false, false}));
    // With no step in progress, a running task gets one: the first that is not done. Later open
    // steps stay as they are.
    auto running =
        normalize_steps_for_status(TaskStatus::Running, {{"a", true, false}, {" b ", false, false}, {"c"}});
    EXPECT_EQ(running[1], (TaskStep{"b", false, true}));
    EXPECT_FALSE(running[2].in_progress);
    // Pausing clears the in-progress flag everywhere but leaves done steps done.
    auto paused = normalize_steps_for_status(TaskStatus::Paused, {{"a", true, true}, {"b", false, true}});
    EXPECT_EQ(paused, (std::vector<TaskStep>{{"a", true, false}, {"b", false, false}}));
}

TEST_F(TasksTest, TaskFileReaderIsStrict) {
    const char* base = R"("progress":8,"title":"t","description":"d")";
    // Adds the braces and whatever a case needs to a valid base that lacks only its status, so
    // each case differs from a readable file in one respect.
    auto with = [&](const std::string& more) { return "{" + std::string(base) + more + "}"; };
    EXPECT_TRUE(session::parse_task_runtime(with(R"(,"status":"queued")")));
    // Unknown keys are allowed, and mode and steps may be absent. An absent mode reads as empty,
    // while a null mode is refused below.
    auto minimal = session::parse_task_runtime(with(R"(,"status":"running","unknown":1)"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->mode, "");
    EXPECT_TRUE(minimal->steps.empty());
    // Refused here are a status in capitals, a null mode, a repeated key, a step without
    // in_progress, progress outside 0 to 255, text after the object and a blank file. The two
    // progress cases spell out the whole object because base already holds a progress, and a
    // second one would be refused as a repeated key.
    for (const std::string& bad :
         {with(R"(,"status":"RUNNING")"), with(R"(,"status":"running","mode":null)"),
          with(R"(,"status":"running","status":"running")"),
          with(R"(,"status":"running","steps":[{"label":"a","done":true}])"),
          std::string(R"({"status":"running","progress":300,"title":"t","description":"d"})"),
          std::string(R"({"status":"running","progress":-1,"title":"t","description":"d"})"),
          with(R"(,"status":"running"} x)"), std::string("  ")})
        EXPECT_FALSE(session::parse_task_runtime(bad)) << bad;
}

TEST_F(TasksTest, LifecycleOnADefaultSession) {
    // The prompt is blank, so the title falls back to the session ID and the description to a
    // fixed text. The calls below build on the file this one leaves, so their order matters.
    ASSERT_TRUE(session::start_task("default_abc", "agent", "   ", std::nullopt).ok());
    Json t = Json::parse(read("default_abc", "task.json"));
    EXPECT_EQ(t["status"], "running");
    EXPECT_EQ(t["progress"], 8);
    EXPECT_EQ(t["title"], "任务 default_abc");
    EXPECT_EQ(t["description"], "暂无任务描述");
    EXPECT_EQ(t["steps"],
              Json::parse(R"([{"label":"会话推导：任务处理中","done":false,"in_progress":true}])"));
    EXPECT_EQ(t["created_at"], state("default_abc")["created_at"]);
    EXPECT_EQ(state("default_abc")["state"], "active");

    // The reason's white space is trimmed and collapsed to "a b", and the resulting step takes the
    // place of the derived one.
    ASSERT_TRUE(session::pause_task("default_abc", "  a   b ").ok());
    t = Json::parse(read("default_abc", "task.json"));
    EXPECT_EQ(t["status"], "paused");
    EXPECT_EQ(t["description"], "任务已暂停");
    EXPECT_EQ(t["steps"], Json::parse(R"([{"label":"任务已停止：a b","done":false,"in_progress":false}])"));
    EXPECT_EQ(state("default_abc")["state"], "paused");

    // The reply contains no steps, so the stored step is kept and marked done.
    ASSERT_TRUE(session::complete_task("default_abc", "没有步骤").ok());
    t = Json::parse(read("default_abc", "task.json"));
    EXPECT_EQ(t["progress"], 100);
    EXPECT_EQ(t["steps"], Json::parse(R"([{"label":"任务已停止：a b","done":true,"in_progress":false}])"));
    EXPECT_EQ(state("default_abc")["state"], "completed");
    EXPECT_EQ(session::start_task("a.b", "agent", "x", std::nullopt).error(), "会话 ID 不合法");
}

TEST_F(TasksTest, FailureAddsTheErrorAsAStep) {
    const std::string id = "0f8c2a1e-5b7d-4c9e-8a6f-2d3b4c5e6f70";
    // No task was started for this session: fail_task has to create the whole record, including
    // the mode and title.
    ASSERT_TRUE(session::fail_task(id, std::string(100, 'e')).ok());
    Json t = Json::parse(read(id, "task.json"));
    EXPECT_EQ(t["status"], "failed");
    EXPECT_EQ(t["progress"], 15);
    EXPECT_EQ(t["description"], "任务执行失败");
    EXPECT_EQ(t["mode"], "agent");
    // The first 12 characters of the ID are kept before the dots; the 11 of default_abc above were
    // shown whole.
    EXPECT_EQ(t["title"], "任务 0f8c2a1e-5b7...");
    // The prefix is 5 characters and 67 of the error follow, so 72 are kept before the dots. The
    // count is in characters, not bytes.
    EXPECT_EQ(t["steps"][0]["label"], "执行失败：" + std::string(67, 'e') + "...");
    EXPECT_EQ(state(id)["state"], "crashed");
    ASSERT_TRUE(session::fail_task("s2", "  ").ok());
    EXPECT_EQ(Json::parse(read("s2", "task.json"))["steps"][0]["label"],
              "会话推导：处理失败，请查看会话详情");
}

TEST_F(TasksTest, TaskCacheFollowsTheFile) {
    ASSERT_TRUE(session::start_task("s1", "agent", "hello", std::nullopt).ok());
    EXPECT_EQ(session::load_task_runtime("s1")->title, "hello");
    // Written straight to disk, past the session code, so the cached "hello" has to be recognised
    // as out of date.
    write("s1", "task.json", R"({"status":"queued","progress":1,"title":"edited","description":"d"})");
    EXPECT_EQ(session::load_task_runtime("s1")->title, "edited");
    EXPECT_FALSE(session::load_task_runtime("../x"));
    session::clear_all_caches();
    // Fills the cache to exactly 1024 entries. An entry without a task still takes up a place.
    for (int i = 0; i < 1024; ++i)
        session::write_task_runtime_cache("k" + std::to_string(i), std::nullopt, std::nullopt);
    // Rewriting a key that is already present must not trigger the emptying, even when the cache
    // is full.
    session::write_task_runtime_cache("k0", std::nullopt, std::nullopt);
    EXPECT_EQ(session::task_runtime_cache_size(), 1024u);
    // A new key in a full cache empties it first, so only the new entry remains.
    session::write_task_runtime_cache("new", std::nullopt, std::nullopt);
    EXPECT_EQ(session::task_runtime_cache_size(), 1u);
}

TEST_F(TasksTest, ListTasksDerivesRowsFromSessions) {
    EXPECT_EQ(call("list_tasks").body, R"({"ok":true,"data":[],"error":null})");
    session::clear_all_caches();  // the empty list stays cached for 20 seconds otherwise
    write("s1", "state.json", R"({"state":"active","updated_at":"2020-01-01T00:00:00+00:00"})");
    write("s1", "messages.jsonl",
          Json({{"role", "user"}, {"content", "  整理   周报 "}}).dump() + "\n" +
              Json({{"role", "assistant"}, {"content", "- [x] 收集数据\n- [ ] 撰写"}}).dump() + "\n");
    write("crash", "state.json", R"({"state":"crashed","updated_at":"2026-01-01T00:00:00+00:00"})");
    write("done", "state.json", R"({"state":"completed"})");
    write("pet_x", "state.json", R"({"state":"active"})");
    write("pet", "state.json", R"({"state":"paused","updated_at":"2027-01-01T00:00:00+00:00"})");
    write("upper", "state.json", R"({"state":"active"})");
    // The strict reader refuses this status, so the row for upper cannot come from its task.json
    // and is derived from the session.
    write("upper", "task.json", R"({"status":"RUNNING","progress":1,"title":"t","description":"d"})");
    auto r = call("list_tasks");
    ASSERT_TRUE(r.ok()) << r.body;
    std::vector<std::string> ids;
    for (const auto& row : r.data()) ids.push_back(row["id"]);
    // Status comes before time: the running s1 leads although its date is the oldest, and the
    // paused pet precedes the failed crash. The completed done and the active pet_x are left out,
    // while the ID pet alone is listed.
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "upper", "pet", "crash"}));
    // The row's bytes, keys in their order.
    EXPECT_EQ(r.body.rfind(
                  R"({"ok":true,"data":[{"id":"s1","title":"整理 周报","description":"整理 周报","status":"running",)"
                  R"("progress":60,"created_at":null,"updated_at":"2020-01-01T00:00:00+00:00","project_path":null,)"
                  R"("message_count":2,"steps":[{"label":"收集数据","done":true,"in_progress":false},)"
                  R"({"label":"撰写","done":false,"in_progress":true}]},{"id":"upper",)",
                  0),
              0u)
        << r.body;
    // With neither messages nor a task file, everything in this row is a fallback, including the
    // lowest progress for a failed task.
    const Json& crash = r.data()[3];
    EXPECT_EQ(crash["status"], "failed");
    EXPECT_EQ(crash["progress"], 5);
    EXPECT_EQ(crash["description"], "暂无任务描述");
    EXPECT_EQ(crash["title"], "任务 crash");
    EXPECT_EQ(
        crash["steps"],
        Json::parse(R"([{"label":"会话推导：处理失败，请查看会话详情","done":false,"in_progress":false}])"));
    // A limit of 0 is treated as 1 and does not give an empty list.
    EXPECT_EQ(call("list_tasks", {{"limit", 0}}).data().size(), 1u);
    write("done", "task.json", R"({"status":"completed","progress":100,"title":"t","description":"  "})");
    // The task's description is blank, so the row shows the project path from state.json in its
    // place.
    write("done", "state.json", R"({"state":"completed","project_path":"/tmp/demo"})");
    session::clear_all_caches();
    Json last = call("list_tasks").data().back();
    EXPECT_EQ(last["id"], "done");
    EXPECT_EQ(last["description"], "工作目录: /tmp/demo");
}

}  // namespace
