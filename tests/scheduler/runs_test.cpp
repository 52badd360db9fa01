// The runs against the loopback model provider: the scheduler pass, retries (the waits recorded,
// not slept), run-now, heartbeats, and two processes sharing one store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>
#include <thread>

#include "character/character.hpp"
#include "home/home.hpp"
#include "engine/engine.hpp"
#include "engine/scheduled_runs.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "config/settings.hpp"
#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "scheduler/scheduler.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/time_format.hpp"

namespace st = engine::scheduled;
using testing_rig::call;
using Clock = std::chrono::system_clock;

namespace {

// Registers the fake as an OpenAI-protocol provider with the single model "m1", then makes it the
// choice for the "general" role, so that a run's requests arrive at the fake's own address. The
// switch names the provider and model that the first call added, hence the order. A failed ASSERT
// here leaves only this helper; SetUp goes on.
void configure_provider(const fakes::ProviderFake& fake) {
    using config::types::ApiProtocol;
    ASSERT_TRUE(config::settings::add_provider("fake", "k1", ApiProtocol::OpenAI, fake.base_url(),
                                               {config::types::ModelEntry{"m1"}}, {})
                    .ok());
    ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
}

// Builds a chat completion with one choice. The extra pair of braces around the message object
// makes "choices" a one-element array and not an object.
fakes::Response answer(const std::string& text) {
    app::Json body{{"choices", {{{"message", {{"content", text}}}}}},
                   {"model", "m1"},
                   {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}};
    return fakes::Response::json(body.dump());
}

// The body is the same for each status, so when the tests see 503 and 429 treated differently from
// 400 and 401, the status alone decided it.
fakes::Response failing(int status) {
    return fakes::Response::json(R"({"error":{"message":"upstream said no"}})", status);
}

// Waits, without a deadline that a test asserts on, until `done` holds (polling the disk).
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The steady clock keeps the limit right even if the wall clock is changed while waiting.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the limit, so a condition that came true during the final 5 ms sleep
    // still counts.
    return done();
}

// Reads the task list under the store lock. A store that cannot be loaded gives an empty list, so
// a caller's at(0) throws and the test fails, while an index would read past the end.
std::vector<scheduler::ScheduledTask> stored() {
    auto lock = scheduler::lock_store();
    auto s = scheduler::load_store();
    return s.ok() ? s->tasks : std::vector<scheduler::ScheduledTask>{};
}

// Replaces the whole store with the given tasks, so store({}) deletes them all. The lock is held
// until the helper returns and thus covers the save.
void store(const std::vector<scheduler::ScheduledTask>& tasks) {
    auto lock = scheduler::lock_store();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(scheduler::save_store({tasks}).ok());
}

// A task for 09:00:00 each day, in the six-field form that starts with seconds. The caller picks
// whether it is due through `last`: 72 hours back, say Monday 14:00 seen on Thursday 14:00, leaves
// three missed times behind it, while "now" leaves none. The task starts out enabled by default
// and with the status "success".
scheduler::ScheduledTask daily_task(const std::string& id, Clock::time_point last) {
    scheduler::ScheduledTask t;
    t.id = id;
    t.title = "每日提醒";
    t.cron = "0 0 9 * * *";
    t.prompt = "提醒我喝水";
    t.mode = "chat";
    t.created_at = util::time_format::rfc3339_utc(last - std::chrono::hours(24));
    t.updated_at = t.created_at;
    t.last_triggered_at = util::time_format::rfc3339_utc(last);
    t.last_run_status = "success";
    return t;
}

// A session without a file reads as empty text, so a search in it finds nothing and the assertion
// fails with a message where read_file would have had no file to open.
std::string session_log(const std::string& session_id) {
    auto path = home::get_vexalo_dir() / "sessions" / session_id / "messages.jsonl";
    return std::filesystem::exists(path) ? testing_rig::read_file(path) : "";
}

// Returns the first message with the role "user", which carries the source fields the tests look
// at. When there is none the result is JSON null; its dump is the text "null", so a search for a
// field in it fails as well.
app::Json user_line(const std::string& session_id) {
    std::istringstream in(session_log(session_id));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        app::Json j = app::Json::parse(line);
        if (j.value("role", "") == "user") return j;
    }
    return nullptr;
}

// Records the waits the runs ask for and returns at once.
struct RecordedSleeps {
    // Guards `waits`: background runs call the hook on their own threads while the test reads the
    // list.
    std::mutex mutex;
    std::vector<std::chrono::seconds> waits;
    // Puts in a sleep hook that returns at once. The empty chat_turn leaves the turns going to the
    // provider, which is why tests using this hook can count requests at the fake. The hook keeps
    // a pointer to this object, so the object has to outlive it.
    void install() {
        st::set_runner_hooks_for_tests({.chat_turn = {}, .sleep = [this](std::chrono::seconds s) {
                                            std::lock_guard lock(mutex);
                                            waits.push_back(s);
                                        }});
    }
    // Hands out a copy made under the lock, so the caller can compare it while runs may still be
    // adding waits.
    std::vector<std::chrono::seconds> taken() {
        std::lock_guard lock(mutex);
        return waits;
    }
};

// Gives each test its own fake provider and recorder. The provider is set up before the test body,
// since a run without it would have no address to call.
struct RunsFixture : ::testing::Test {
    fakes::ProviderFake fake;
    RecordedSleeps sleeps;
    void SetUp() override {
        // tzset makes the C library read TZ again, so local times here do not depend on the
        // machine's zone. The variable is also inherited by the processes that the later tests
        // start.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        configure_provider(fake);
        sleeps.install();
    }
    // The hooks point at the fixture or at a test's local variables, so empty ones are put back
    // before the fixture goes away.
    void TearDown() override { st::set_runner_hooks_for_tests({}); }
};

// Returns what `work` prints to stderr. GoogleTest allows one stderr capture at a time, so `work`
// must not capture stderr itself.
std::string capture_stderr_during(const std::function<void()>& work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// Three daily times were missed in the 72 hours, yet the pass starts one run, not three. The
// return value counts the runs started; the run itself finishes in the background, which is why
// the test polls the store.
TEST_F(RunsFixture, TaskMissedWhileClosedRunsOnceAndRecordsItsSession) {
    fake.answer(answer("喝水时间到"));
    store({daily_task("t1", Clock::now() - std::chrono::hours(72))});
    EXPECT_EQ(st::run_scheduler_pass(), 1u);
    // The task was stored with "success" already, so this wait relies on the pass having marked
    // the task as running before it returned.
    ASSERT_TRUE(eventually([] { return stored().at(0).last_run_status == "success"; }));
    EXPECT_EQ(fake.requests().size(), 1u);
    auto t = stored().at(0);
    EXPECT_FALSE(t.running_since);
    ASSERT_TRUE(t.last_session_id);
    ASSERT_TRUE(t.last_triggered_at);
    EXPECT_TRUE(util::time_format::parse_rfc3339(*t.last_triggered_at).has_value());

    app::Json user = user_line(*t.last_session_id);
    ASSERT_FALSE(user.is_null()) << session_log(*t.last_session_id);
    std::string raw = user.dump();
    // The user message tells where it came from: the label is the task's title and the chat id is
    // the task's id.
    for (const char* piece : {"\"source\":\"scheduler\"", "\"source_label\":\"每日提醒\"",
                              "\"source_platform\":\"local\"", "\"source_chat_id\":\"t1\""}) {
        EXPECT_NE(raw.find(piece), std::string::npos) << piece << " in " << raw;
    }
    // A run started by the loop carries no event id. A run started by hand carries "manual", as
    // the run-now test checks, so this field tells the two apart.
    EXPECT_EQ(raw.find("source_event_id"), std::string::npos) << raw;

    // The request is a plain chat answer: no tools offered.
    app::Json sent = app::Json::parse(fake.requests()[0].body);
    EXPECT_FALSE(sent.contains("tools")) << sent.dump();

    // The first pass used up all the missed times at once, so the second finds nothing due and
    // sends nothing.
    EXPECT_EQ(st::run_scheduler_pass(), 0u);
    EXPECT_EQ(fake.requests().size(), 1u);
}

// One first attempt and four retries make five requests, and the one queued reply serves them all.
// The waits double from 5 to 40 seconds, 75 in total, but are only recorded. Execution is called
// directly and returns after the last attempt, so no polling is needed.
TEST_F(RunsFixture, TemporaryFailuresAreRetriedFourTimesWithGrowingWaits) {
    fake.answer(failing(503));
    auto task = daily_task("t1", Clock::now());
    store({task});
    std::string err = capture_stderr_during([&] { st::execute_scheduled_task(task); });
    EXPECT_EQ(fake.requests().size(), 5u);
    EXPECT_EQ(sleeps.taken(),
              (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(10),
                                                 std::chrono::seconds(20), std::chrono::seconds(40)}));
    for (int i = 1; i <= 4; ++i) {
        // The line counts retries, not attempts, and names the wait before each: for i = 1 it is 5
        // << 0 = 5 seconds, for i = 4 it is 5 << 3 = 40.
        std::string line = "定时任务可重试错误（task: t1, 第 " + std::to_string(i) + " 次重试, 等待 " +
                           std::to_string(5 << (i - 1)) + "s）: ";
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    // Once the retries are used up, the error stays on the task and the claim is gone, so the task
    // is not left looking as if it still ran.
    auto t = stored().at(0);
    EXPECT_EQ(t.last_run_status, "error");
    EXPECT_FALSE(t.running_since);
    EXPECT_TRUE(t.last_error);
}

// Uses the sleep hook as a probe: it is called after a failed attempt has been recorded and before
// the next begins. Since the stored task shows no claim in that gap, something else has to keep a
// second run away then; that is the execution guard, tested further down.
TEST_F(RunsFixture, BetweenAttemptsTheTaskShowsTheErrorWithoutAClaim) {
    fake.answer(failing(503));
    auto task = daily_task("t1", Clock::now());
    store({task});
    std::vector<scheduler::ScheduledTask> seen;
    // Replaces the recorder that SetUp installed, so `sleeps` stays empty in this test.
    st::set_runner_hooks_for_tests(
        {.chat_turn = {}, .sleep = [&](std::chrono::seconds) { seen.push_back(stored().at(0)); }});
    st::execute_scheduled_task(task);
    // An assertion and not an expectation, because the loop below would pass without checking
    // anything if no wait had happened.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& t : seen) {
        EXPECT_EQ(t.last_run_status, "error");
        EXPECT_FALSE(t.running_since);
    }
}

// A 400 is final: one request, no wait and no second attempt, unlike the 503 and 429 in the tests
// around it.
TEST_F(RunsFixture, OtherFailuresAreTriedOnce) {
    fake.answer(failing(400));
    auto task = daily_task("t1", Clock::now());
    store({task});
    st::execute_scheduled_task(task);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(sleeps.taken().empty());
}

// The two queued replies are used in order: the first run succeeds, the second gets the 401. Being
// disabled does not stop a run asked for by hand, and the run does not switch the task on.
TEST_F(RunsFixture, RunNowOfADisabledTaskRunsOnceAndKeepsItDisabled) {
    fake.answer(answer("好的"));
    fake.answer(failing(401));
    auto task = daily_task("t1", Clock::now());
    task.enabled = false;
    store({task});
    auto r = call("run_scheduled_task_now_cmd", {{"taskId", "t1"}});
    ASSERT_TRUE(r.ok()) << r.body;
    // The session id is generated, so the raw body is compared up to it and after it. Working on
    // the text also fixes the order of the keys, which the parsed value would not show.
    const std::string prefix = R"({"ok":true,"data":{"task_id":"t1","success":true,"session_id":")";
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(","error":null},"error":null})")) << r.body;
    auto t = stored().at(0);
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.last_session_id, r.data()["session_id"].get<std::string>());
    std::string raw = user_line(*t.last_session_id).dump();
    EXPECT_NE(raw.find("\"source_event_id\":\"manual\""), std::string::npos) << raw;

    // The command succeeds although the run fails: a failed run is reported inside the data, with
    // success false and the error text. The 401 is not retried, so both calls together make two
    // requests and no wait.
    auto refused = call("run_scheduled_task_now_cmd", {{"taskId", "t1"}});
    ASSERT_TRUE(refused.ok()) << refused.body;
    EXPECT_EQ(refused.data()["success"], false);
    EXPECT_TRUE(refused.data()["error"].is_string());
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_TRUE(sleeps.taken().empty());

    // A blank or unknown id is different: it makes the command itself fail, and no run result
    // comes back.
    EXPECT_EQ(call("run_scheduled_task_now_cmd", {{"taskId", " "}}).error(), "任务 ID 不能为空");
    EXPECT_EQ(call("run_scheduled_task_now_cmd", {{"taskId", "nope"}}).error(), "定时任务不存在: nope");
}

// Two things can refuse a run: the claim stored with the task, which other processes see too, and
// the guard held inside this process. Each is tried alone, "live" having only the claim and "idle"
// only the guard, and the caller gets the same message from both.
TEST_F(RunsFixture, LiveClaimAndRunningExecutionRefuseRunNow) {
    auto live = daily_task("live", Clock::now());
    live.last_run_status = "running";
    // A claim that began ten minutes ago still counts as live.
    live.running_since = util::time_format::rfc3339_utc(Clock::now() - std::chrono::minutes(10));
    auto idle = daily_task("idle", Clock::now());
    store({live, idle});
    EXPECT_EQ(st::run_scheduler_pass(), 0u);
    EXPECT_EQ(call("run_scheduled_task_now_cmd", {{"taskId", "live"}}).error(),
              "该定时任务正在执行中，请稍后再试");

    // An execution in this process (waiting between attempts) holds the guard: the claim passes,
    // the guard refuses.
    auto guard = engine::ScheduledTaskExecutionGuard::acquire("idle");
    // Without the guard in hand, the refusal below would say nothing about it. It stays in scope
    // to the end of the test, so the call meets it.
    ASSERT_TRUE(guard);
    EXPECT_EQ(call("run_scheduled_task_now_cmd", {{"taskId", "idle"}}).error(),
              "该定时任务正在执行中，请稍后再试");
    EXPECT_TRUE(fake.requests().empty());
}

// Checks how a turn's result becomes the outcome of a run, with the chat_turn hook in place of the
// engine. The returned outcome and the stored task have to agree on status, error and session.
TEST_F(RunsFixture, EngineAnswersAreReadIntoOutcomes) {
    auto task = daily_task("t1", Clock::now());
    store({task});
    struct Case {
        engine::TurnOutcome response;
        bool success;
        std::optional<std::string> error;
        std::optional<std::string> session;
    };
    // Hides the file's own answer() in this test: that one builds an HTTP reply, this one an
    // engine response.
    const auto answer = [](std::string reply, std::string session) {
        engine::ChatAssistantResponse r;
        r.reply = std::move(reply);
        r.session_id = std::move(session);
        return r;
    };
    // Differs from a default TurnOutcome only in `ok`, yet gets another message. A turn that is ok
    // but brings no response is reported as a missing session result, a failed turn without a text
    // as an unknown error.
    engine::TurnOutcome unexplained;
    unexplained.ok = false;
    const Case cases[] = {
        {engine::TurnOutcome::succeeded(answer("x", "s1")), true, std::nullopt, "s1"},
        {engine::TurnOutcome{}, false, "定时任务执行失败：模型未返回会话结果", std::nullopt},
        {engine::TurnOutcome::failed_with("坏了", answer("", "s2")), false, "坏了", "s2"},
        {unexplained, false, "定时任务执行失败（未知错误）", std::nullopt},
    };
    // The order of the cases matters a little: the first stores session "s1" and the second has
    // none, so the second also shows that an old session id is cleared. The third shows that a
    // failed turn keeps its session.
    for (const Case& c : cases) {
        st::set_runner_hooks_for_tests({.chat_turn =
                                            [&](const engine::ChatAssistantRequest& req) {
                                                EXPECT_EQ(req.mode, "chat");
                                                // No session id in the request means that each run
                                                // starts a session of its own.
                                                EXPECT_FALSE(req.session_id);
                                                return c.response;
                                            },
                                        .sleep = {}});
        auto outcome = st::run_scheduled_task_and_record(task, std::nullopt);
        EXPECT_EQ(outcome.success, c.success);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.session_id, c.session);
        auto t = stored().at(0);
        EXPECT_EQ(t.last_run_status, c.success ? "success" : "error");
        EXPECT_EQ(t.last_error, c.error);
        EXPECT_EQ(t.last_session_id, c.session);
    }
    // A result for a task deleted meanwhile is only printed.
    store({});
    // The hook of the last case is still in place, so this run reaches the recording step without
    // the provider.
    std::string err = capture_stderr_during([&] { st::run_scheduled_task_and_record(task, std::nullopt); });
    EXPECT_NE(err.find("更新定时任务执行状态失败（t1）: 定时任务不存在: t1"), std::string::npos) << err;
}

// ---- heartbeats ----

TEST(HeartbeatDue, Table) {
    // All cases share one `now`, so the exact limits in the table do not drift while it runs. A
    // negative `back` gives a time in the future.
    const auto now = Clock::now();
    auto at = [&](std::chrono::seconds back) { return util::time_format::rfc3339_utc(now - back); };
    struct Case {
        bool enabled;
        bool heartbeat;
        std::uint32_t hours;
        std::optional<std::string> last;
        bool due;
    };
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // The limit itself counts as due: 24 hours is, 23:59 is not. An interval of 0 acts as 1 hour,
    // so 59 minutes is too early and 60 is enough. No stored time, or one that cannot be read,
    // means due; a time two hours ahead means not due. Both flags have to be on.
    const Case cases[] = {
        {true, true, 24, std::nullopt, true},   {true, true, 24, at(hours(23) + minutes(59)), false},
        {true, true, 24, at(hours(24)), true},  {true, true, 0, at(minutes(59)), false},
        {true, true, 0, at(hours(1)), true},    {true, true, 24, std::string("not a time"), true},
        {true, true, 1, at(-hours(2)), false},  {false, true, 24, std::nullopt, false},
        {true, false, 24, std::nullopt, false},
    };
    for (const Case& c : cases) {
        character::CharacterConfig ch;
        ch.id = "c";
        ch.enabled = c.enabled;
        ch.heartbeat_enabled = c.heartbeat;
        ch.heartbeat_interval_hours = c.hours;
        ch.last_heartbeat_at = c.last;
        EXPECT_EQ(st::is_heartbeat_due(ch, now), c.due) << c.hours << " " << c.last.value_or("-");
    }
}

namespace {

// `enabled` switches the character itself; its heartbeat is on in either case. No last heartbeat
// is set, so an enabled one is due at the first pass.
character::CharacterConfig heartbeat_character(bool enabled) {
    character::CharacterConfig c;
    c.id = "helper";
    c.name = "小助手";
    c.enabled = enabled;
    c.heartbeat_enabled = true;
    c.heartbeat_interval_hours = 24;
    return c;
}

// Gives an empty value when the character has had no heartbeat. A failed read gives "<missing>",
// so that it cannot pass for "none yet" where a test expects no time.
std::optional<std::string> last_heartbeat() {
    auto c = character::get_character("helper");
    return c.ok() ? c->last_heartbeat_at : std::optional<std::string>{"<missing>"};
}

}  // namespace

TEST_F(RunsFixture, LoopHeartbeatWritesToTheDefaultSession) {
    fake.answer(answer("想你了"));
    ASSERT_TRUE(character::create_character(heartbeat_character(true)).ok());
    // Counts the turns started. The turn goes on in the background after the pass returns.
    EXPECT_EQ(st::run_heartbeat_pass(), 1u);
    // The time is claimed as the turn starts; the turn is over once its in-flight mark is gone.
    ASSERT_TRUE(eventually([] { return last_heartbeat().has_value() && st::heartbeat_try_acquire("helper"); }));
    // The probe above succeeded by taking the mark itself. If it were kept, the second pass below
    // would start nothing because of the mark, and would not show that the heartbeat is no longer
    // due.
    st::heartbeat_release("helper");
    EXPECT_TRUE(last_heartbeat()->ends_with("+00:00"));
    EXPECT_EQ(fake.requests().size(), 1u);
    // A heartbeat goes into the character's standing session, named from its id, while a scheduled
    // run opens a new one. The log holds the prompt and a label made of the character's name and "
    // heartbeat".
    std::string log = session_log("default_helper");
    EXPECT_NE(log.find("根据你的性格和与用户的记忆，主动给用户发一条消息，可以是问候、关心、分享想法等。保持"
                       "自然，不要刻意。"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"source_label\":\"小助手 heartbeat\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"source\":\"heartbeat\""), std::string::npos) << log;
    // Not due again.
    EXPECT_EQ(st::run_heartbeat_pass(), 0u);
}

TEST_F(RunsFixture, HeartbeatRateLimitedMakesFiveAttemptsAndNoParallelRun) {
    fake.answer(failing(429));
    ASSERT_TRUE(character::create_character(heartbeat_character(true)).ok());
    // The waits block until released, so the loop pass runs while the heartbeat is in flight.
    std::mutex m;
    std::condition_variable cv;
    // Both `waits` and `release` are guarded by `m`. `release` is not set back, so only the first
    // of the four waits really blocks.
    int waits = 0;
    bool release = false;
    st::set_runner_hooks_for_tests({.chat_turn = {}, .sleep = [&](std::chrono::seconds) {
                                        // Counts the wait, wakes the test, then parks the
                                        // heartbeat's thread. cv.wait gives up the mutex while
                                        // parked, so the test can read `waits` and set `release`.
                                        std::unique_lock lock(m);
                                        ++waits;
                                        cv.notify_all();
                                        cv.wait(lock, [&] { return release; });
                                    }});
    EXPECT_EQ(st::run_heartbeat_pass(), 1u);
    {
        std::unique_lock lock(m);
        // From here the first attempt has failed and the heartbeat is parked between attempts. The
        // 30 seconds keep the test from hanging if no wait ever comes.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return waits == 1; }));
    }
    // The character has no finished heartbeat, but its turn is still in flight, so a second pass
    // must leave it alone.
    EXPECT_EQ(st::run_heartbeat_pass(), 0u);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The mark is tried only after the fifth request was seen. Waiting until it is free also keeps
    // `m`, `cv` and the hook's other captures alive for as long as the heartbeat can use them.
    ASSERT_TRUE(
        eventually([&] { return fake.requests().size() == 5u && st::heartbeat_try_acquire("helper"); }));
    st::heartbeat_release("helper");
    EXPECT_EQ(waits, 4);
    // With all five attempts failed no heartbeat time remains, so the failure does not use up the
    // interval.
    EXPECT_FALSE(last_heartbeat().has_value());
}

// Shows that the command does not wait for the turn: `answered` is set only after the call has
// returned, so a command that waited for the model would block here forever.
TEST_F(RunsFixture, TriggerAnswersAtOnceEvenForADisabledCharacter) {
    EXPECT_EQ(call("trigger_heartbeat_cmd", {{"characterId", "nope"}}).error(),
              "获取角色失败: 聊天对象未找到: nope");
    ASSERT_TRUE(character::create_character(heartbeat_character(false)).ok());
    // The turn is held until the command has answered, so the answer cannot wait for the model.
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    fake.answer(answer("你好"));
    st::set_runner_hooks_for_tests({.chat_turn =
                                        [&](const engine::ChatAssistantRequest& req) {
                                            std::unique_lock lock(m);
                                            cv.wait(lock, [&] { return answered; });
                                            // The lock is dropped before the real turn, so it is
                                            // not held across the request to the provider.
                                            lock.unlock();
                                            return engine::chat_once(req);
                                        },
                                    .sleep = {}});
    auto r = call("trigger_heartbeat_cmd", {{"characterId", "helper"}});
    {
        std::lock_guard lock(m);
        answered = true;
    }
    cv.notify_all();
    // Checked only after the turn has been released, because a failed ASSERT leaves the test at
    // once and would leave the turn waiting on variables that are gone.
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"data":null,"error":null})");
    ASSERT_TRUE(eventually([] { return last_heartbeat().has_value(); }));
    EXPECT_NE(session_log("default_helper").find("你好"), std::string::npos);
}

// ---- several processes on one store ----

TEST_F(RunsFixture, TwoProcessesRunningOneTaskNowCallTheModelOnce) {
    auto slow = answer("慢");
    // Holds the first run open for two seconds, so the second process asks while the first still
    // has its claim.
    slow.delay_before_headers = std::chrono::milliseconds(2000);
    fake.answer(slow);
    store({daily_task("t1", Clock::now())});
    std::string ipc = (testing_rig::bin_dir() / "vexalo-ipc").string();
    std::string cmd = ipc + " run_scheduled_task_now_cmd '{\"taskId\":\"t1\"}'";
    std::string out1 = (testing_rig::home() / "o1").string();
    std::string out2 = (testing_rig::home() / "o2").string();
    // Both commands run in the background with an output file each, so their replies cannot mix.
    // The exit status is that of the last cat and says nothing about the commands; their replies
    // are judged below.
    auto run = testing_rig::run_process("(" + cmd + " > " + out1 + " & " + cmd + " > " + out2 +
                                        " & wait); cat " + out1 + "; cat " + out2);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream in(run.out);
    std::vector<app::Json> replies;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) replies.push_back(app::Json::parse(line));
    ASSERT_EQ(replies.size(), 2u) << run.out;
    // Either process may win, so the replies are counted and not matched by position. The winner
    // reports a successful run, the loser a command error from the claim.
    int succeeded = 0;
    int refused = 0;
    for (const auto& r : replies) {
        if (r["ok"].get<bool>() && r["data"]["success"].get<bool>()) ++succeeded;
        if (!r["ok"].get<bool>() && r["error"] == "该定时任务正在执行中，请稍后再试") ++refused;
    }
    EXPECT_EQ(succeeded, 1) << run.out;
    EXPECT_EQ(refused, 1) << run.out;
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(RunsFixture, TwoHeadlessProcessesWithLoopsFireADueTaskOnce) {
    fake.answer(answer("好"));
    store({daily_task("t1", Clock::now() - std::chrono::hours(72))});
    std::string ipc = (testing_rig::bin_dir() / "vexalo-ipc").string();
    // Each process keeps its loops while its stdin stays open: until the task shows its result.
    std::filesystem::path marker = testing_rig::home() / "done";
    // The loop writes nothing but keeps the pipe open. Once the marker exists it ends, the process
    // behind the pipe sees the end of its stdin, and it can stop.
    std::string hold = "(while [ ! -e " + marker.string() + " ]; do sleep 0.05; done)";
    std::string driver = hold + " | " + ipc + " --setup --stdio > /dev/null";
    // run_process returns only when both drivers have ended, and they end only after the marker is
    // written, so it needs a thread of its own.
    std::thread both([&] { testing_rig::run_process("(" + driver + " & " + driver + " & wait)"); });
    // The result is kept and asserted after the join. Leaving the test here would destroy a thread
    // that is still joinable, which ends the whole program, and the marker would not be written.
    bool finished = eventually([] {
        auto tasks = stored();
        return !tasks.empty() && tasks[0].last_session_id.has_value();
    });
    // Another pass of either loop would come 15 s later; the claim already decides who runs.
    testing_rig::write_file(marker, "");
    both.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(RunsFixture, TwoHeadlessProcessesWithLoopsTakeADueHeartbeatOnce) {
    // Slow enough that both processes' first heartbeat passes (10 s after their start) overlap.
    auto slow = answer("早上好");
    // The answer is held back for 1.5 seconds, which keeps the first process's turn open while the
    // other makes its pass.
    slow.delay_before_headers = std::chrono::milliseconds(1500);
    fake.answer(slow);
    ASSERT_TRUE(character::create_character(heartbeat_character(true)).ok());
    std::string ipc = (testing_rig::bin_dir() / "vexalo-ipc").string();
    std::filesystem::path marker = testing_rig::home() / "done";
    std::string hold = "(while [ ! -e " + marker.string() + " ]; do sleep 0.05; done)";
    std::string driver = hold + " | " + ipc + " --setup --stdio > /dev/null";
    std::thread both([&] { testing_rig::run_process("(" + driver + " & " + driver + " & wait)"); });
    // Asks for at least one request, so a second one cannot make the wait miss its moment; the
    // exact count is checked at the end. The limit is longer here because the first pass comes
    // only 10 seconds after the start.
    bool answered = eventually([&] { return fake.requests().size() >= 1u; }, std::chrono::seconds(40));
    // Both passes have run by the time the first answer is back and stored.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The pause of 2500 ms is longer than the 1500 ms delay, so the processes lose their stdin
    // about a second after the answer was sent.
    testing_rig::write_file(marker, "");
    both.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(last_heartbeat().has_value());
}

TEST_F(RunsFixture, AHeartbeatTimeAfterNowCountsFromNow) {
    // The clock was set back a day after a heartbeat: the stored time becomes now, and the next
    // heartbeat comes one interval from now.
    auto c = heartbeat_character(true);
    c.heartbeat_interval_hours = 1;
    c.last_heartbeat_at = util::time_format::rfc3339_utc(Clock::now() + std::chrono::hours(24));
    ASSERT_TRUE(character::create_character(c).ok());
    // Starts no turn, but the pass also replaces the stored future time with the present one.
    EXPECT_EQ(st::run_heartbeat_pass(), 0u);
    auto stored_last = last_heartbeat();
    ASSERT_TRUE(stored_last.has_value());
    auto after = character::get_character("helper");
    ASSERT_TRUE(after.ok());
    // One minute either side of the one-hour interval leaves room for the test's own running time.
    // Had the time stayed 24 hours ahead, the check at 61 minutes would not be due.
    EXPECT_FALSE(st::is_heartbeat_due(*after, Clock::now() + std::chrono::minutes(59)));
    EXPECT_TRUE(st::is_heartbeat_due(*after, Clock::now() + std::chrono::minutes(61)));
    EXPECT_TRUE(fake.requests().empty());
}

// The setup step's loops: each starts once however often it is asked, the scheduler passes at once
// and then waits 15 s, the heartbeat waits 10 s, passes, then waits 60 s.
TEST_F(RunsFixture, LoopsStartOnceAndWaitTheirIntervals) {
    fake.answer(answer("好"));
    store({daily_task("t1", Clock::now() - std::chrono::hours(72))});
    ASSERT_TRUE(character::create_character(heartbeat_character(true)).ok());
    std::mutex m;
    std::vector<std::chrono::seconds> waits;
    st::set_runner_hooks_for_tests({.chat_turn = {}, .sleep = [&m, &waits](std::chrono::seconds s) {
                                        {
                                            // The inner block gives the lock back before the long
                                            // sleep; held for an hour, it would stop the other
                                            // loop and the test.
                                            std::lock_guard lock(m);
                                            waits.push_back(s);
                                        }
                                        // The first heartbeat wait passes; the loop intervals hold
                                        // their threads for the rest of the test process.
                                        if (s != std::chrono::seconds(10))
                                            std::this_thread::sleep_for(std::chrono::hours(1));
                                    }});
    // The second round must start nothing. An extra loop would add waits of its own to the three
    // expected below.
    for (int i = 0; i < 2; ++i) {
        st::init_scheduled_task_runner();
        st::init_heartbeat_runner();
    }
    // The heartbeat's time is claimed as its turn starts: the turn is over once its in-flight mark is gone.
    ASSERT_TRUE(eventually([] {
        if (!stored().at(0).last_session_id.has_value() || !last_heartbeat().has_value()) return false;
        if (!st::heartbeat_try_acquire("helper")) return false;
        // The successful probe took the mark, so it is given back before reporting success.
        st::heartbeat_release("helper");
        return true;
    }));
    // The three waits are the heartbeat's first 10 seconds, its 60 after the pass, and the
    // scheduler's 15.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return waits.size() >= 3;
    }));
    // Gives a loop started by mistake a moment to record its wait before the list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(m);
    // Two threads add to the list in no fixed order, so a sorted copy is compared.
    std::vector<std::chrono::seconds> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::chrono::seconds>{std::chrono::seconds(10), std::chrono::seconds(15),
                                                         std::chrono::seconds(60)}));
    EXPECT_EQ(fake.requests().size(), 2u);
}

// Scheduled and heartbeat runs are single answers without tools: a tool call in the model's answer
// is never run, and the answer's text is what is stored.
TEST_F(RunsFixture, ToolCallsInASingleAnswerNeverRun) {
    const std::filesystem::path marker = testing_rig::home() / "pwned";
    // All commands are approved in advance, so a missing marker file cannot be explained by an
    // approval that was not given.
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            "[general]\napproval_mode = \"auto_all\"\nauto_allow_all_commands = true\n");
    // In this protocol the arguments are a string that holds JSON, hence the inner dump. Running
    // the command would create the marker.
    app::Json call_body{{"id", "c0"},
                        {"type", "function"},
                        {"function", {{"name", "run_command"},
                                      {"arguments", app::Json{{"command", "touch " + marker.string()}}.dump()}}}};
    // The reply has both text and a tool call. It is queued once and serves the scheduled run as
    // well as the heartbeat.
    app::Json body{{"choices", {{{"message", {{"content", "提醒已送达"}, {"tool_calls", {call_body}}}}}}},
                   {"model", "m1"}};
    fake.answer(fakes::Response::json(body.dump()));

    store({daily_task("t1", Clock::now())});
    auto r = call("run_scheduled_task_now_cmd", {{"taskId", "t1"}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["success"], true);
    EXPECT_NE(session_log(r.data()["session_id"].get<std::string>()).find("提醒已送达"), std::string::npos);

    ASSERT_TRUE(character::create_character(heartbeat_character(true)).ok());
    ASSERT_TRUE(call("trigger_heartbeat_cmd", {{"characterId", "helper"}}).ok());
    ASSERT_TRUE(eventually([] { return last_heartbeat().has_value(); }));
    EXPECT_NE(session_log("default_helper").find("提醒已送达"), std::string::npos);

    EXPECT_EQ(fake.requests().size(), 2u);
    // Neither request offered tools, so the call in the reply is one the model was not invited to
    // make.
    for (const auto& req : fake.requests()) EXPECT_FALSE(app::Json::parse(req.body).contains("tools"));
    EXPECT_FALSE(std::filesystem::exists(marker));
}
