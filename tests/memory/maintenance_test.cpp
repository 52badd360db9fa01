// Memory in the turn and after it: the prompt section of a real chat_assistant call, the
// maintenance gate and marker, the model-driven rewrite of a character's files (decision reading
// and applying), the start-up replay with retries, and the forced update worker. The model is the
// loopback provider fake bound to the general and fast roles; the maintenance waits are shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "../stats/db_probe.hpp"
#include "commands/session_action_cmd.hpp"
#include "config/stores.hpp"
#include "engine/memory_maintenance.hpp"
#include "fakes/provider_fake.hpp"
#include "memory/maintenance.hpp"
#include "memory/maintenance_state.hpp"
#include "memory/store.hpp"
#include "session/session.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using app::Json;
using testing_rig::call;

namespace {

// Drives memory maintenance from an exchange to its effects. The exchange enters through a chat
// call, a direct queue call or a marker file on disk, a run asks the loopback model, and the tests
// then look at the character's files, the memory_entries table, the marker and the requests the
// fake received. Runs happen on other threads, so tests poll with wait_for_gone and
// wait_until_idle before they judge. Timings, hooks and run slots are shared by the whole process,
// so what a test changes there has to be put back or drained before the next one.
class MemoryMaintenance : public ::testing::Test {
  protected:
    void SetUp() override {
        memory::detail::forget_json_migrated();
        session::clear_all_caches();
        // The second value is the quiet time a queued exchange waits before it is due. Tests
        // stretch it to an hour to hold the queue still, and TearDown sets it to zero to drain it.
        memory::set_maintenance_timings(
            {std::chrono::milliseconds(5), std::chrono::milliseconds(20), std::chrono::milliseconds(1)});
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "k1", ApiProtocol::OpenAI, fake.base_url(),
                                                   {config::types::ModelEntry{"m1"}}, {}));
        // Both roles point at the same fake, so chat calls and maintenance calls land in one
        // request list and use up one sequence of answers.
        ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1"));
        ASSERT_TRUE(config::settings::switch_role("fast", "fake", ApiProtocol::OpenAI, "m1"));
    }
    void TearDown() override {
        // Run what the test left queued now: a run after the test would write to the next test's home.
        memory::set_maintenance_timings(
            {std::chrono::milliseconds(5), std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
        // Gives up after 2000 polls of 5 ms, about 10 seconds, so a stuck run fails the test
        // instead of hanging it.
        for (int i = 0; i < 2000 && memory::maintenance_queue_busy(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(memory::maintenance_queue_busy()) << "queued maintenance did not finish";
        memory::set_maintenance_timings({});
    }

    // As a member it outlives TearDown, so the runs drained there still have a server to answer
    // them.
    fakes::ProviderFake fake;
};

// Wraps the text as the first choice of an OpenAI chat completion, the protocol SetUp registers.
// The text itself may be a maintenance decision or any other words.
fakes::Response answer(const std::string& text) {
    Json body{{"choices", {{{"message", {{"content", text}}}}}}, {"model", "m1"}};
    return fakes::Response::json(body.dump());
}

fs::path marker(const std::string& session) {
    return session::session_dir(session) / ".pending_maintenance";
}
// Where runs that are given no character id write their files, which is how the tests here start
// them.
fs::path character_file(const std::string& rel) {
    return testing_rig::vexalo_root() / "characters" / "vexalo" / rel;
}

// Writes the session's log directly, one JSON object per line with the user's message first. This
// gives a run its recent dialogue without a chat call, which would use up one of the fake's
// answers.
void stored_exchange(const std::string& session, const std::string& user, const std::string& reply) {
    Json u{{"role", "user"}, {"content", user}, {"timestamp", "2024-01-01T00:00:00+00:00"}};
    Json a{{"role", "assistant"}, {"content", reply}, {"timestamp", "2024-01-01T00:00:01+00:00"}};
    testing_rig::write_file(session::session_dir(session) / "messages.jsonl",
                            u.dump() + "\n" + a.dump() + "\n");
    testing_rig::write_file(session::session_dir(session) / "state.json", R"({"title":"t"})");
}

// Waits until the session's maintenance has ended (its slot can be taken again).
void wait_until_idle(const std::string& session) {
    for (int i = 0; i < 2000; ++i) {
        // The probe really takes the slot, so it must hand it back at once or the session's next
        // run would be refused. It also succeeds when no run has begun yet, so a caller needs some
        // earlier sign that the run started. While four other sessions hold slots it keeps
        // failing.
        if (memory::try_begin_memory_soul_maintenance(session)) {
            memory::end_memory_soul_maintenance(session);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "maintenance of " << session << " did not end";
}

// The marker and the claim a replay renames it to while it runs.
bool marker_or_claim_exists(const fs::path& p) {
    if (fs::exists(p)) return true;
    // The error_code forms keep a missing folder, or one that changes during the walk, from
    // throwing; the walk just ends.
    std::error_code ec;
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(p.filename().string() + ".claimed-")) return true;
    return false;
}

// Counts a claimed marker as still there, so true means the run is over and dropped its marker,
// not merely that it picked it up. Gives up after about 10 seconds and leaves the verdict to the
// caller.
bool wait_for_gone(const fs::path& p) {
    for (int i = 0; i < 2000 && marker_or_claim_exists(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !marker_or_claim_exists(p);
}

TEST_F(MemoryMaintenance, ChatTurnCarriesTheScoredSectionAndCountsItsEntries) {
    fake.answer(answer("hi"));
    auto a =
        call("create_memory_entry_cmd", {{"req", {{"content", "用户喜欢中文"}, {"tags", {"语言偏好"}}}}});
    auto b = call("create_memory_entry_cmd", {{"req", {{"content", "回答请简洁"}}}});
    ASSERT_TRUE(a.ok() && b.ok());
    auto r = call("chat_assistant",
                  {{"req", {{"content", "请用中文回答"}, {"mode", "chat"}, {"session_id", "s1"}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    // The first message of the first request is the system prompt, where the structured memory
    // section has to appear.
    std::string system = Json::parse(fake.requests().at(0).body)["messages"][0]["content"];
    for (const std::string& piece :
         {std::string("[structured-memory] 结构化记忆外挂"),
          std::string("以下为结构化记忆（跨会话共享，当前会话 s1）："), std::string("当前模式：chat"),
          std::string("\n当前任务检索关键词："),
          std::string("这些记忆已自动注入，请优先遵循；若用户要求明显变化，应及时更新相关记忆。"),
          "- (" + a.data()["id"].get<std::string>() +
              ") [semantic|global] 用户喜欢中文：用户喜欢中文 [标签: 语言偏好]",
          "- (" + b.data()["id"].get<std::string>() + ") [semantic|global] 回答请简洁：回答请简洁"}) {
        EXPECT_NE(system.find(piece), std::string::npos) << piece;
    }
    auto page = call("list_memory_entries_cmd").data();
    // Being put into the prompt is what counts as a use, so one chat turn gives each of the two
    // entries exactly one hit and a time.
    for (const auto& e : page["items"]) {
        EXPECT_EQ(e["hit_count"], 1);
        EXPECT_TRUE(e["last_used_at"].is_string());
    }
}

TEST_F(MemoryMaintenance, WithoutActiveEntriesThePromptKeepsItsNote) {
    fake.answer(answer("hi"));
    // The only entry is disabled, so the section falls back to its "nothing here" note and the
    // entry gains no hit.
    auto a = call("create_memory_entry_cmd", {{"req", {{"content", "停用的记忆"}, {"enabled", false}}}});
    ASSERT_TRUE(
        call("chat_assistant", {{"req", {{"content", "你好"}, {"mode", "chat"}, {"session_id", "s1"}}}})
            .ok());
    std::string system = Json::parse(fake.requests().at(0).body)["messages"][0]["content"];
    EXPECT_NE(system.find("（当前无额外结构化记忆）"), std::string::npos);
    EXPECT_EQ(stat_test::scalar("SELECT hit_count FROM memory_entries"), "0");
}

TEST_F(MemoryMaintenance, OnlyTurnsOfTheUserQueueMaintenance) {
    struct Case {
        std::optional<std::string> source;
        std::optional<bool> sender_allowed;
        bool queues;
    };
    // Remote sources need an explicit true; an unset flag is refused just like false. For the
    // scheduler even true does not help. The source is trimmed and lower-cased before it is
    // compared, as " Heartbeat " shows.
    const Case cases[] = {{std::nullopt, std::nullopt, true},
                          {"heartbeat", std::nullopt, false},
                          {"scheduler", true, false},
                          {" Heartbeat ", std::nullopt, false},
                          {"feishu_remote", std::nullopt, false},
                          {"dingtalk_remote", false, false},
                          {"slack_remote", std::nullopt, false},
                          {"feishu_remote", true, true},
                          {"dingtalk_remote", true, true},
                          {"manual", std::nullopt, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(engine::turn_may_teach_memory(c.source, c.sender_allowed), c.queues)
            << c.source.value_or("-");
    }
}

TEST_F(MemoryMaintenance, MarkerOfAFinishedTurnAndTheGateOnItsSource) {
    // Keep the queued runs waiting: this test looks at what the turn leaves behind at once.
    memory::set_maintenance_timings(
        {std::chrono::milliseconds(5), std::chrono::hours(1), std::chrono::milliseconds(1)});
    fake.answer(answer("hi"));
    struct Case {
        std::string session;
        Json source;
        bool marker;
    };
    // Each non-null source is an object with its own "source" key, sent whole as the request's
    // source. The null stands for an ordinary turn, which sends no source at all.
    const Case cases[] = {{"plain", nullptr, true},
                          {"beat", {{"source", "heartbeat"}}, false},
                          {"sched", {{"source", "scheduler"}}, false},
                          {"relay1", {{"source", "feishu_remote"}}, false},
                          {"relay2", {{"source", "dingtalk_remote"}, {"sender_allowed", false}}, false},
                          {"relay3", {{"source", "feishu_remote"}, {"sender_allowed", true}}, true}};
    // With the 9 characters put in front, the message has 1309 characters, enough to be cut to the
    // marker's 1200.
    std::string long_text(1300, 'x');
    for (const auto& c : cases) {
        Json req = {
            {"content", "以后请用中文回答我" + long_text}, {"mode", "chat"}, {"session_id", c.session}};
        if (!c.source.is_null()) req["source"] = c.source;
        ASSERT_TRUE(call("chat_assistant", {{"req", req}}).ok());
        // This can be checked as soon as the call returns: the marker is written within the turn,
        // and the hour-long quiet time keeps a run from removing it.
        EXPECT_EQ(fs::exists(marker(c.session)), c.marker) << c.session;
    }
    std::string text = testing_rig::read_file(marker("plain"));
    Json m = Json::parse(text);
    // Writing the parsed value out again must give the same bytes, which rules out extra white
    // space or another key order in the file.
    EXPECT_EQ(text, m.dump());  // compact, keys in byte order
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"assistant_reply", "character_id", "mode", "session_id",
                                              "user_content", "workspace_id", "written_at"}));
    // Counted in characters, not bytes; the Chinese opening alone takes 27 bytes for its 9
    // characters.
    EXPECT_EQ(util::count_code_points(m["user_content"].get<std::string>()), 1200u);
    EXPECT_EQ(m["assistant_reply"], "hi");
    EXPECT_EQ(m["session_id"], "plain");
    EXPECT_TRUE(m["written_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_NE(m["workspace_id"], "");
    // Learning waits for the maintenance, so nothing was learned yet; only the chat calls were made.
    EXPECT_EQ(fake.requests().size(), std::size(cases));
}

// A decision that replaces the index and one note and leaves soul.md alone. memory_index_content
// goes to memory/index.md, and each detail goes to memory/<slug>.md.
const std::string kDecision =
    R"({"memory_updated":true,"memory_index_content":"## user-preferences\n用中文","memory_details":[{"slug":"user-preferences","content":"详细"}],"soul_updated":false})";

TEST_F(MemoryMaintenance, StartUpReplaysAMarkerAndRewritesTheCharacterFiles) {
    stored_exchange("s1", "以后请用中文回答我", "好的");
    testing_rig::write_file(
        marker("s1"),
        R"({"assistant_reply":"好的","character_id":"","mode":"chat","session_id":"s1","user_content":"以后请用中文回答我","workspace_id":"","written_at":"2024-01-01T00:00:00+00:00"})");
    fake.answer(answer(kDecision));
    // Only starts the replay; the run goes on in the background, so the files may be read only
    // after the marker is gone.
    engine::run_pending_maintenance_compensation();
    ASSERT_TRUE(wait_for_gone(marker("s1")));
    EXPECT_EQ(testing_rig::read_file(character_file("memory/index.md")), "## user-preferences\n用中文");
    EXPECT_EQ(testing_rig::read_file(character_file("memory/user-preferences.md")), "详细");
    auto req = Json::parse(fake.only_request().body)["messages"];
    EXPECT_EQ(req[0]["content"], std::string(memory::kMaintenanceSystemPrompt));
    std::string user = req[1]["content"];
    EXPECT_EQ(user.rfind("当前时间: ", 0), 0u);
    EXPECT_NE(user.find("\n\n[最近对话]\n"), std::string::npos);
    // No note existed before this run, so the prompt carries the placeholder instead of a list of
    // files.
    EXPECT_NE(user.find("[当前子记忆文件]\n（暂无子记忆文件）"), std::string::npos);
    // The replay also learned from the exchange.
    EXPECT_EQ(stat_test::scalar("SELECT COUNT(*) FROM memory_entries WHERE source = 'auto'"), "1");
}

TEST_F(MemoryMaintenance, TheSystemPromptHasItsTwentyThreeLines) {
    std::string_view p = memory::kMaintenanceSystemPrompt;
    // 22 line breaks make 23 lines, because the last line ends without one.
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 22);
    EXPECT_TRUE(p.starts_with("你是“记忆与个性维护器”，只负责根据对话更新记忆与 soul.md。\n"));
    EXPECT_TRUE(p.ends_with("\n7) 严格返回 JSON。"));
}

TEST_F(MemoryMaintenance, DecisionsAreReadAndAppliedOrRefused) {
    struct Case {
        std::string name;
        std::string response;
        std::string error;  // empty: success
    };
    // One character over the limit of 20000, so the refusal is tested right at its edge.
    const std::string big(20001, 'b');
    // JSON is found inside a code fence or between other words, but its shape is held strictly: a
    // repeated key or a null flag fails the whole decision, although an absent flag is fine, as
    // the "{}" answer shows. The last case leaves memory/kept.md behind on purpose, and the checks
    // after the loop use it.
    const Case cases[] = {
        {"fence", "```json\n" + kDecision + "\n```", ""},
        {"prose around", "好的，结果如下：" + kDecision + " 以上。", ""},
        {"no brace", "没有 JSON", "后台记忆维护返回内容无法解析为 JSON"},
        {"duplicate key", R"({"memory_updated":true,"memory_updated":false})",
         "后台记忆维护返回内容无法解析为 JSON"},
        {"null flag", R"({"soul_updated":null})", "后台记忆维护返回内容无法解析为 JSON"},
        {"detail without content", R"({"memory_updated":true,"memory_details":[{"slug":"a"}]})",
         "后台记忆维护返回内容无法解析为 JSON"},
        {"blank soul", R"({"soul_updated":true,"soul_content":"  "})",
         "soul_updated=true 但 soul_content 为空"},
        {"missing soul", R"({"soul_updated":true})", "soul_updated=true 但缺少 soul_content"},
        {"big detail",
         R"({"memory_updated":true,"memory_index_content":"x","memory_details":[{"slug":"big","content":")" +
             big + R"("}]})",
         "memory/big.md 长度超过上限（20000 字符），已拒绝写入"},
        {"index missing", R"({"memory_updated":true,"memory_details":[{"slug":"kept","content":"k"}]})",
         "memory_updated=true 但缺少 memory_index_content"},
    };
    // The fake answers in order, the last answer repeating; the first run makes the files exist.
    fake.answer(answer("{}"));
    // Answers are matched to runs purely by position: one for the first run, one for each case,
    // then the two queued below. An extra or missing model call would shift every later case onto
    // the wrong answer.
    for (const auto& c : cases) fake.answer(answer(c.response));
    // The empty content for "kept" is a deletion: it removes the file that the last case above
    // wrote.
    fake.answer(answer(
        R"({"memory_updated":true,"memory_index_content":"## ok","memory_details":[{"slug":"INDEX","content":"a"},{"slug":"笔记","content":"b"},{"slug":"ok","content":"c"},{"slug":"kept","content":""}]})"));
    // Repeats the index that the answer before it wrote, so this run has nothing to change.
    fake.answer(answer(R"({"memory_updated":true,"memory_index_content":"## ok"})"));
    // Uses up the "{}" answer. It has to come before soul.md is written below, since this first
    // run is what creates the character's files.
    ASSERT_TRUE(engine::run_memory_soul_maintenance_now("s1", {}, "u", "r", std::nullopt));
    testing_rig::write_file(character_file("soul.md"), "原有个性");
    for (const auto& c : cases) {
        auto s = engine::run_memory_soul_maintenance_now("s1", {}, "u", "r", std::nullopt);
        // Success is mapped to an empty string, so it compares equal to the empty error of the
        // good cases.
        EXPECT_EQ(s ? "" : s.error(), c.error) << c.name;
        // Checked after every case, since neither a refused decision nor one with soul_updated
        // false may touch soul.md.
        EXPECT_EQ(testing_rig::read_file(character_file("soul.md")), "原有个性") << c.name;
    }
    // An oversized note is refused whole, not cut to the limit, so no file appears.
    EXPECT_FALSE(fs::exists(character_file("memory/big.md")));
    EXPECT_EQ(testing_rig::read_file(character_file("memory/kept.md")), "k");  // written before the failure

    // Slugs that name no note are passed over; the rest of the decision still applies.
    ASSERT_TRUE(engine::run_memory_soul_maintenance_now("s1", {}, "u", "r", std::nullopt));
    EXPECT_EQ(testing_rig::read_file(character_file("memory/ok.md")), "c");
    EXPECT_EQ(testing_rig::read_file(character_file("memory/index.md")), "## ok");
    EXPECT_FALSE(fs::exists(character_file("memory/kept.md")));

    // An unchanged index is not rewritten.
    auto before = fs::last_write_time(character_file("memory/index.md"));
    // The pause makes sure that a rewrite would carry a visibly later time; without it, equal
    // times would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(engine::run_memory_soul_maintenance_now("s1", {}, "u", "r", std::nullopt));
    EXPECT_EQ(fs::last_write_time(character_file("memory/index.md")), before);

    // A blank reply needs no model at all.
    std::size_t calls = fake.requests().size();
    // The blank reply ends the call early as a success, so the request count stays where it was.
    ASSERT_TRUE(engine::run_memory_soul_maintenance_now("s1", {}, "u", "  ", std::nullopt));
    EXPECT_EQ(fake.requests().size(), calls);
}

// Leaves out character_id and workspace_id and has a written_at that is no date; the replay
// accepts it all the same.
const std::string kReplayMarker =
    R"({"assistant_reply":"好的","mode":"chat","session_id":"s1","user_content":"你好","written_at":"x"})";

TEST_F(MemoryMaintenance, ReplayRetriesARateLimit) {
    stored_exchange("s1", "u", "r");
    testing_rig::write_file(marker("s1"), kReplayMarker);
    // A 429 is retried within the same replay. The second answer succeeds, so the marker goes
    // after exactly two requests.
    fake.answer(fakes::Response::json(R"({"error":{"message":"slow down"}})", 429));
    fake.answer(answer("{}"));
    engine::run_pending_maintenance_compensation();
    ASSERT_TRUE(wait_for_gone(marker("s1")));
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(MemoryMaintenance, ReplayKeepsTheMarkerWhenTheModelRefuses) {
    stored_exchange("s1", "u", "r");
    testing_rig::write_file(marker("s1"), kReplayMarker);
    // Unlike a 429, a 401 is not retried: one request, and the marker stays for a later start-up.
    fake.answer(fakes::Response::json(R"({"error":{"message":"bad key"}})", 401));
    engine::run_pending_maintenance_compensation();
    // Waiting for the request comes first because wait_until_idle alone could return before the
    // run has begun.
    ASSERT_TRUE(fake.server().wait_for_requests(1));
    wait_until_idle("s1");
    EXPECT_EQ(fake.requests().size(), 1u);
    // The text must match byte for byte, so the failed replay gives the marker back unchanged
    // after claiming it.
    EXPECT_EQ(testing_rig::read_file(marker("s1")), kReplayMarker);
}

// A hand-made or damaged marker: a missing session id is its folder's, and a value that is not a
// text counts as absent, so the exchange comes from the session's log.
TEST_F(MemoryMaintenance, ReplayOfALooseMarkerTakesItsFolderAndTheLogsLastExchange) {
    stored_exchange("s1", "以后请用中文回答我", "好的");
    testing_rig::write_file(marker("s1"), R"({"mode":5,"user_content":7,"assistant_reply":"","workspace_id":null})");
    fake.answer(answer("{}"));
    engine::run_pending_maintenance_compensation();
    ASSERT_TRUE(wait_for_gone(marker("s1")));
    std::string user = Json::parse(fake.only_request().body)["messages"][1]["content"];
    // The marker holds only numbers, a null and an empty text, so these words can only have come
    // from messages.jsonl.
    EXPECT_NE(user.find("以后请用中文回答我"), std::string::npos) << user;
}

TEST_F(MemoryMaintenance, UnreadableMarkersStayAndEmptyOnesGoWithoutAModelCall) {
    testing_rig::write_file(marker("bad"), "{not json");
    // This session has a state file but no message log, so there is no stored exchange to stand in
    // for the blank texts in its marker.
    testing_rig::write_file(session::session_dir("empty") / "state.json", "{}");
    testing_rig::write_file(marker("empty"), R"({"user_content":"","assistant_reply":" "})");
    // The second round shows that an unreadable marker survives repeated start-ups and that
    // finding the empty one already gone does no harm.
    for (int run = 0; run < 2; ++run) {
        engine::run_pending_maintenance_compensation();
        ASSERT_TRUE(wait_for_gone(marker("empty")));
        wait_until_idle("bad");
        EXPECT_EQ(testing_rig::read_file(marker("bad")), "{not json");
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(MemoryMaintenance, QueuedExchangeRunsOnceAfterTheQuietPeriodAndClearsItsMarker) {
    stored_exchange("q1", "以后请用中文回答我", "好的");
    fake.answer(answer(kDecision));
    // Three queued copies of one exchange for one session collapse into one run: one model call
    // and one learned row.
    for (int i = 0; i < 3; ++i)
        engine::queue_turn_maintenance(
            {"chat", "q1", "以后请用中文回答我", "好的", std::nullopt, std::nullopt, {}, {}});
    ASSERT_TRUE(wait_for_gone(marker("q1")));
    wait_until_idle("q1");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(stat_test::scalar("SELECT COUNT(*) FROM memory_entries"), "1");
}

// Counts the workers the maintenance starts on the blocking pool: the engine's hooks, with the
// hand-off to the pool wrapped. The engine's hooks come back at the end.
struct CountedMaintenanceWorkers {
    // Kept so that the destructor can put back exactly the hooks that were in place.
    memory::MaintenanceHooks saved;
    // Shared with the hook's lambda, which holds its own reference, so a hand-off from another
    // thread does not depend on this struct being alive.
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

    CountedMaintenanceWorkers() {
        engine::run_pending_maintenance_compensation();  // installs the engine's hooks (no markers here)
        saved = memory::maintenance_hooks();
        memory::MaintenanceHooks counted = saved;
        // Counts at the hand-off, before the work runs, then passes the work on to the engine's
        // own pool.
        counted.spawn_blocking = [started = started,
                                  spawn = saved.spawn_blocking](std::function<void()> work) {
            ++*started;
            spawn(std::move(work));
        };
        memory::install_maintenance_hooks(std::move(counted));
    }
    // The object is local to the test body, so the engine's own hooks are back before TearDown
    // drains the queue.
    ~CountedMaintenanceWorkers() { memory::install_maintenance_hooks(saved); }
};

TEST_F(MemoryMaintenance, ABurstOfFinishedTurnsIsWatchedByOneWorkerAndEveryExchangeIsMaintained) {
    CountedMaintenanceWorkers workers;
    // Nothing is due until the whole burst is queued.
    memory::set_maintenance_timings(
        {std::chrono::milliseconds(5), std::chrono::hours(1), std::chrono::milliseconds(1)});
    fake.answer(answer("{}"));
    constexpr int kTurns = 10;
    auto session = [](int i) { return "burst" + std::to_string(i); };
    auto words = [](int i) { return "第" + std::to_string(i) + "轮的话"; };
    for (int i = 0; i < kTurns; ++i) {
        stored_exchange(session(i), words(i), "好的");
        engine::queue_turn_maintenance(
            {"chat", session(i), words(i), "好的", std::nullopt, std::nullopt, {}, {}});
    }
    // A session's newer exchange replaces its queued one and goes to the back of the queue.
    engine::queue_turn_maintenance(
        {"chat", session(3), "第3轮的新话", "好的", std::nullopt, std::nullopt, {}, {}});

    // Releases the whole burst at once. Nothing new is queued here, so exchanges that are already
    // waiting must take up the shorter quiet time.
    memory::set_maintenance_timings(
        {std::chrono::milliseconds(5), std::chrono::milliseconds(20), std::chrono::milliseconds(1)});
    for (int i = 0; i < kTurns; ++i) {
        ASSERT_TRUE(wait_for_gone(marker(session(i)))) << session(i);
        wait_until_idle(session(i));
    }
    // Runs of different sessions go side by side, so the requests come in any order: each exchange
    // once, session 3 with its newer words.
    std::multiset<std::string> expected, seen;
    // Session 3 is expected with its newer words only. Its log still holds the older ones, but
    // those are not in this set and so are not counted.
    for (int i = 0; i < kTurns; ++i) expected.insert(i == 3 ? "第3轮的新话" : words(i));
    const auto requests = fake.requests();
    // Ten requests for eleven queued exchanges: the replaced one must not have had a run of its
    // own.
    ASSERT_EQ(requests.size(), expected.size());
    for (const auto& request : requests) {
        // No expected text is contained in another, so a request adds one entry for its own words,
        // and a session that ran twice would show up as a duplicate in the multiset.
        for (const auto& w : expected)
            if (request.body.find(w) != std::string::npos) seen.insert(w);
    }
    EXPECT_EQ(seen, expected);
    // One worker watched the whole burst; each exchange had one run on the pool.
    EXPECT_EQ(*workers.started, 1 + kTurns);
}

// Holds back the response headers, which keeps a run in flight long enough for a test to act in
// the middle of it.
fakes::Response slow_answer(const std::string& text, std::chrono::milliseconds delay) {
    fakes::Response r = answer(text);
    r.delay_before_headers = delay;
    return r;
}

TEST_F(MemoryMaintenance, AnExchangeWrittenDuringARunKeepsItsMarkerAndRunsNext) {
    stored_exchange("s9", "以后请用中文回答我", "好的");
    fake.answer(slow_answer("{}", std::chrono::milliseconds(400)));
    // The second answer is slow as well, because the marker is compared while the second run is
    // still waiting; a quick answer could end the run and remove the marker first.
    fake.answer(slow_answer("{}", std::chrono::milliseconds(400)));
    engine::queue_turn_maintenance({"chat", "s9", "第一轮的话", "好的", std::nullopt, std::nullopt, {}, {}});
    // The first request shows that run A has started, so the next exchange really arrives during
    // it and does not just replace a queued one.
    ASSERT_TRUE(fake.server().wait_for_requests(1));
    // Run A is waiting for its answer; the second exchange rewrites the marker meanwhile.
    engine::queue_turn_maintenance({"chat", "s9", "第二轮的话", "好的", std::nullopt, std::nullopt, {}, {}});
    std::string second = testing_rig::read_file(marker("s9"));
    ASSERT_NE(second.find("第二轮的话"), std::string::npos);
    // The second run can only begin once A has ended: A left the second exchange's marker alone.
    ASSERT_TRUE(fake.server().wait_for_requests(2));
    // Had A removed the marker by path alone when it ended, the second exchange's marker would be
    // gone here.
    EXPECT_EQ(testing_rig::read_file(marker("s9")), second);
    EXPECT_NE(fake.requests()[1].body.find("第二轮的话"), std::string::npos);
    ASSERT_TRUE(wait_for_gone(marker("s9")));
    wait_until_idle("s9");
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(MemoryMaintenance, AFifthSessionWaitsForAFreeSlot) {
    // Takes all four slots by hand, with no run behind them, so they stay taken until the test
    // gives them back.
    for (const char* id : {"b1", "b2", "b3", "b4"}) ASSERT_TRUE(memory::try_begin_memory_soul_maintenance(id));
    stored_exchange("s5", "以后请用中文回答我", "好的");
    fake.answer(answer("{}"));
    engine::queue_turn_maintenance({"chat", "s5", "以后请用中文回答我", "好的", std::nullopt, std::nullopt, {}, {}});
    // Refused while four run: the exchange stays queued (its marker too) and nothing is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause before this is five times the 20 ms quiet time, so the exchange is long due and
    // only the missing slot holds it back.
    EXPECT_TRUE(fs::exists(marker("s5")));
    EXPECT_TRUE(fake.requests().empty());
    // Freeing one slot is enough: the waiting exchange starts without being queued again.
    memory::end_memory_soul_maintenance("b1");
    ASSERT_TRUE(wait_for_gone(marker("s5")));
    EXPECT_EQ(fake.requests().size(), 1u);
    // The slots belong to the process, not to the fixture, so leaving them taken would starve
    // later tests.
    for (const char* id : {"b2", "b3", "b4"}) memory::end_memory_soul_maintenance(id);
}

TEST_F(MemoryMaintenance, ForcedUpdateLearnsAndReportsAFailedRewriteOnce) {
    stored_exchange("f1", "以后请用中文回答我", "好的");
    fake.answer(fakes::Response::json(R"({"error":{"message":"boom"}})", 500));
    commands::session_action_cmd::ForceMemoryUpdateJob job{"f1", "好的", "User", std::nullopt};
    // The worker is called directly on this thread, and its only report of a failure is a line on
    // stderr, which the capture has to be open for.
    testing::internal::CaptureStderr();
    commands::session_action_cmd::force_memory_update_worker(job);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("force_memory_update maintenance failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The single request is the failed rewrite. So a 500 is not retried here, and learning the
    // entry needed no model call.
    EXPECT_EQ(fake.requests().size(), 1u);
    // "User" is not "user": the content is the reply side, the stored user message the other.
    EXPECT_EQ(stat_test::scalar("SELECT content FROM memory_entries"), "以后请用中文回答我");
    // The forced path leaves no marker even after the failure, so a later start-up has nothing to
    // replay for it.
    EXPECT_FALSE(fs::exists(marker("f1")));
}

}  // namespace

namespace {

// The queue keeps an excerpt of the reply in place of the whole answer: a run must read the same
// from it as from the reply (the prompt it builds, and whether it skips a blank reply).
TEST(MaintenanceReplyExcerpt, ARunReadsTheSameFromTheExcerptAsFromTheReply) {
    // Longer than the 1200 characters the 1200 and 1201 cases below sit around, so whatever
    // follows the blanks lies beyond a plain cut.
    const std::string blanks(1300, ' ');
    // Pairs that differ only at or past the cut: 1200 against 1201 characters, and blanks alone
    // against blanks followed by text.
    const std::string replies[] = {"",
                                   "短回答",
                                   std::string(1200, 'a'),
                                   std::string(1201, 'a'),
                                   std::string(400, 'b') + std::string(900, '\n') + "尾",
                                   "字" + std::string(5000, 'c'),
                                   blanks + "内容",
                                   blanks + "\u3000\u3000内容",
                                   blanks,
                                   std::string(2000, '\t') + "\u00a0"};
    for (const std::string& reply : replies) {
        const std::string excerpt = memory::maintenance_reply_excerpt(reply);
        // The excerpt may run up to two characters past 1200, which leaves room to show that more
        // text followed.
        EXPECT_LE(util::count_code_points(excerpt), 1202u);
        // With 1300 spaces before the text, a plain cut at 1200 would be all blank and the run
        // would be skipped as if there were no reply. The excerpt must still show that text
        // follows.
        EXPECT_EQ(util::is_blank(excerpt), util::is_blank(reply)) << reply.size();
        // Compares the whole prompt built from each, so a difference in any part that uses the
        // reply shows, not only in its length.
        EXPECT_EQ(memory::build_maintenance_user_message("chat", "s1", {}, "用户", excerpt, std::nullopt, {}),
                  memory::build_maintenance_user_message("chat", "s1", {}, "用户", reply, std::nullopt, {}))
            << reply.size();
        // Cutting the excerpt again must give what cutting the full reply gives, so code that
        // shortens either one ends with the same text.
        EXPECT_EQ(memory::truncate_str(excerpt), memory::truncate_str(reply));
    }
}

}  // namespace
