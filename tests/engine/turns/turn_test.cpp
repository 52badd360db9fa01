// The streamed turn through the real command table against the provider fake: rounds, tool calls
// with approvals, clarifications and the plan list, stops, limits, endings and what is stored.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <regex>
#include <sstream>

#include "character/character.hpp"
#include "config/stores.hpp"
#include "engine/stream_cancellation.hpp"
#include "fakes/provider_fake.hpp"
#include "file_manager/file_manager.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using testing_rig::call;
using testing_rig::CallResult;
using testing_rig::RecordingSink;

namespace {

// A turn's files sit under the session id it was sent, which is why tests pass a distinct
// session_id whenever they look at messages.jsonl, state.json or task.json afterwards.
fs::path session_dir(const std::string& id) {
    return testing_rig::vexalo_root() / "work" / "sessions" / id;
}

// Parses the file at the moment of the call. Tests read task.json once while a turn is held at an
// approval and again after it ends, so nothing is cached here.
app::Json read_json(const fs::path& path) {
    return app::Json::parse(testing_rig::read_file(path));
}

// The optional fields keep an SQL NULL apart from an empty string or a zero, while source and
// status fall back to "" in usage_rows().
struct UsageRow {
    std::string source, status;
    std::optional<std::string> request_id, error_message;
    std::optional<std::int64_t> assistant_chars;
};
// Rows come back in id order, so an index follows the order in which turns were recorded: at(1) is
// the second turn of the test and back() is the latest one. A database error fails the test
// through EXPECT_TRUE and yields an empty list, so callers should check the size before they
// index.
std::vector<UsageRow> usage_rows() {
    auto rows = stats::with_conn([](util::sqlite::Connection& c) -> util::Result<std::vector<UsageRow>> {
        auto st = c.prepare(
            "SELECT source, status, request_id, error_message, assistant_chars FROM usage_events ORDER BY "
            "id");
        if (!st.ok()) return st.take_error();
        std::vector<UsageRow> out;
        // step() has three outcomes: an error leaves the lambda, false means no more rows, and
        // true means a row is ready. The columns must be read before the next step() moves the
        // statement on.
        while (true) {
            auto more = st->step();
            if (!more.ok()) return more.take_error();
            if (!*more) break;
            out.push_back({st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                           st->column_text(2), st->column_text(3), st->column_int64(4)});
        }
        return out;
    });
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? *rows : std::vector<UsageRow>{};
}

// Scripts one plain answer as a stream: a text event for each piece, then the token usage, then
// the end marker. The gap is waited before each piece, the first included, which gives a test time
// to act between two pieces. The usage of 7 prompt and 3 completion tokens is fixed, and the
// end-to-end test adds it into its totals.
fakes::Response text_answer(const std::vector<std::string>& pieces, std::chrono::milliseconds gap = {}) {
    std::vector<fakes::Chunk> chunks;
    for (const auto& p : pieces) chunks.push_back({fakes::openai_sse::text(p), gap});
    chunks.push_back({fakes::openai_sse::usage(7, 3)});
    chunks.push_back({fakes::openai_sse::kDone});
    return fakes::Response::sse(chunks);
}

// Scripts one answer that asks for a tool, with optional text ahead of the call. The arguments
// travel as a JSON text inside the event, hence args.dump(); passing a bare string such as "not an
// object" gives valid JSON that is not an object. Its usage is 5 and 2, different from
// text_answer's 7 and 3, so a sum over rounds can be told from either round alone.
fakes::Response tool_answer(const std::string& id, const std::string& name, const app::Json& args,
                            const std::string& text = "") {
    std::string stream;
    if (!text.empty()) stream += fakes::openai_sse::text(text);
    stream += fakes::openai_sse::tool_fragment(0, id, name, args.dump());
    stream += fakes::openai_sse::usage(5, 2);
    stream += fakes::openai_sse::kDone;
    return fakes::sse_split(stream);
}

// Returns the messages array the model was sent. The result is a copy, because the parsed body is
// a temporary that ends with this statement.
app::Json request_messages(const fakes::RecordedRequest& r) {
    return app::Json::parse(r.body)["messages"];
}

// Gives each test its own provider fake, a recording sink for the events, and a general role bound
// to the fake. Tests script answers first, run a turn with call() or start(), then read events
// from the sink, requests from the fake and files from the session directory. Some tests assign a
// newly installed sink to the member, and the helpers below then read that one.
struct Turns : ::testing::Test {
    fakes::ProviderFake fake;
    std::shared_ptr<RecordingSink> sink = RecordingSink::install();

    // Only the general role is bound. Agent turns ask for the pro role and are answered by
    // general, which the trace checks in the first test rely on. A failed ASSERT here makes the
    // framework skip the test body.
    void SetUp() override {
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("fake", "sk-test-key-123456", ApiProtocol::OpenAI,
                                                   fake.base_url(), {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        ASSERT_TRUE(config::settings::switch_role("general", "fake", ApiProtocol::OpenAI, "m1").ok());
    }

    // Replaces the whole config file, so a later call in the same test drops what an earlier one
    // set: RoundLimitAndLoopStop gets rid of max_steps = 1 this way. Call it before the turn that
    // should see the settings.
    void config(const std::string& general, const std::string& rest = "") {
        testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                                "[general]\n" + general + "\n" + rest);
    }

    // Runs the turn on another thread so the test can approve, answer or stop it meanwhile. The
    // request is captured by value because the task can outlive the caller's argument. A future
    // from std::async blocks in its destructor, so a test that leaves early on a failed ASSERT
    // still waits for the turn to finish.
    std::future<CallResult> start(app::Json req) {
        return std::async(std::launch::async, [req] {
            return call("chat_assistant_stream", {{"req", req}}, std::chrono::seconds(90));
        });
    }

    // Event names in order of arrival with the shared prefix cut off: "chat-stream-" has 12
    // characters, so "chat-stream-tool-call" becomes "tool-call". Events with other prefixes are
    // skipped, which keeps exact comparisons of the list stable.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : sink->events())
            if (e.name.rfind("chat-stream-", 0) == 0) out.push_back(e.name.substr(12));
        return out;
    }
    // Gives a null value when no such event came, so a comparison against the expected payload
    // fails with a readable message where back() on an empty list would be undefined.
    app::Json last(const std::string& name) const {
        auto all = sink->events_named(name);
        return all.empty() ? app::Json() : all.back().payload;
    }
    // Joins the chunk texts in order, which makes the check independent of how the pieces were
    // batched. Stop and limit notes are sent as chunks too and therefore appear in the result.
    std::string chunks() const {
        std::string out;
        for (const auto& e : sink->events_named("chat-stream-chunk"))
            out += e.payload["chunk"].get<std::string>();
        return out;
    }
};

// Follows one turn through two model rounds with an approval between them, and checks each place
// where it leaves a mark: events, model requests, the returned data, session files, the usage row,
// the trace and the released registrations.
TEST_F(Turns, AgentTurnWithOneApprovedToolCallEndToEnd) {
    // Under auto_read run_command still has to be approved, which is what holds the turn at a
    // known point. The trace file checked near the end needs debug_trace_enabled.
    config("approval_mode = \"auto_read\"\ndebug_trace_enabled = true");
    // Answers are served in the order they are queued: the tool call for the first round, the text
    // for the second.
    fake.answer(tool_answer("call_1", "run_command", {{"command", "echo hello"}}));
    fake.answer(text_answer({"已完成", "。"}));
    auto turn =
        start({{"content", "列出文件"}, {"mode", "agent"}, {"request_id", "r1"}, {"session_id", "s1"}});

    // From here until the approval below, the turn is parked waiting for the user. The checks in
    // between therefore see a running turn and do not race with its ending.
    ASSERT_TRUE(sink->wait_for("chat-stream-tool-pending"));
    EXPECT_TRUE(fs::is_directory(testing_rig::vexalo_root() / "work" / "workspace" / "s1"));
    EXPECT_TRUE(engine::stream_cancellation_registered("r1"));
    // The raw text is compared, so the order of the keys counts as well as their values. The
    // arguments stay an escaped JSON string inside the payload and are not expanded to an object.
    EXPECT_EQ(
        sink->events_named("chat-stream-tool-call").at(0).raw,
        R"({"request_id":"r1","call_id":"call_1","name":"run_command","arguments":"{\"command\":\"echo hello\"}","requires_approval":true})");
    EXPECT_EQ(last("chat-stream-tool-pending"), app::Json({{"request_id", "r1"}, {"call_id", "call_1"}}));
    EXPECT_EQ(read_json(session_dir("s1") / "task.json")["status"], "running");
    EXPECT_EQ(read_json(session_dir("s1") / "state.json")["state"], "active");

    // Both ids are needed to address a waiting call. The scope "once" covers this call.
    auto approved = call("approve_tool_call", {{"requestId", "r1"}, {"callId", "call_1"}, {"scope", "once"}});
    EXPECT_EQ(approved.body, R"({"ok":true,"data":null,"error":null})");
    CallResult r = turn.get();
    ASSERT_TRUE(r.ok()) << r.body;

    // The output is the text form the model gets as well, with the exit code first and then
    // standard output including the newline that echo prints.
    EXPECT_EQ(
        sink->events_named("chat-stream-tool-result").at(0).raw,
        R"({"request_id":"r1","call_id":"call_1","name":"run_command","success":true,"output":"退出码: 0\n\n标准输出:\nhello\n","error":null})");
    // Exact order matters here: the card opens, waits and closes before any text of the second
    // round. The first text piece goes out at once, the second follows as its own chunk, and done
    // comes last.
    EXPECT_EQ(names(), (std::vector<std::string>{"tool-call", "tool-pending", "tool-result", "chunk", "chunk",
                                                 "done"}))
        << ::testing::PrintToString(names());
    EXPECT_EQ(chunks(), "已完成。");

    // Request 2 holds the whole exchange; the offer has no write_todos outside plan mode.
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    app::Json first = app::Json::parse(requests[0].body);
    for (const auto& t : first["tools"]) EXPECT_NE(t["function"]["name"], "write_todos");
    EXPECT_NE(first["messages"][0]["content"].get<std::string>().find("<clarification_system>"),
              std::string::npos);
    EXPECT_EQ(first["messages"][0]["content"].get<std::string>().find("<todo_list_system>"),
              std::string::npos);
    app::Json second = request_messages(requests[1]);
    // The four messages are the system prompt, the user's text, the assistant message with the
    // tool call, and the tool's result. The result must name the same call id, since that is how
    // the model pairs the two.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2]["role"], "assistant");
    EXPECT_EQ(second[3]["role"], "tool");
    EXPECT_EQ(second[3]["tool_call_id"], "call_1");

    const app::Json& data = r.data();
    EXPECT_EQ(data["reply"], "已完成。");
    EXPECT_EQ(data["mode"], "agent");
    EXPECT_EQ(data["session_id"], "s1");
    EXPECT_EQ(data["model"], "m1");
    // Usage is summed over both rounds: 5 from the tool answer plus 7 from the text answer gives
    // 12 prompt tokens, and 2 plus 3 gives 5 completion tokens.
    EXPECT_EQ(data["usage_prompt_tokens"], 12);
    EXPECT_EQ(data["usage_completion_tokens"], 5);
    // The key is absent on a normal ending instead of being false, so readers elsewhere in these
    // tests use value("cancelled", false).
    EXPECT_FALSE(data.contains("cancelled"));

    auto lines = testing_rig::read_json_lines(session_dir("s1") / "messages.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["content"], "列出文件");
    // The user's line and the answer's line carry one and the same timestamp, although the answer
    // came later.
    EXPECT_EQ(lines[0]["timestamp"], lines[1]["timestamp"]);
    const app::Json& segments = lines[1]["segments"];
    ASSERT_EQ(segments.size(), 2u);
    // The segment id is built from the request id and the call id, "tool-call-" + "r1" + "-" +
    // "call_1", which keeps it distinct between turns that reuse a call id.
    EXPECT_EQ(segments[0]["segmentId"], "tool-call-r1-call_1");
    EXPECT_EQ(segments[0]["toolCall"]["status"], "done");
    EXPECT_EQ(segments[0]["toolCall"]["collapsed"], true);
    // The event said requires_approval true while the call was open. The stored card is a finished
    // one, so a reloaded session must not show it as still waiting.
    EXPECT_EQ(segments[0]["toolCall"]["requiresApproval"], false);
    EXPECT_EQ(segments[1]["type"], "text");
    EXPECT_EQ(lines[1]["usage_prompt_tokens"], 12);
    app::Json state = read_json(session_dir("s1") / "state.json");
    EXPECT_EQ(state["message_count"], 2);
    EXPECT_EQ(state["title"], "列出文件");
    // The session's pid is cleared once the turn has ended.
    EXPECT_TRUE(state["pid"].is_null());
    EXPECT_EQ(read_json(session_dir("s1") / "task.json")["status"], "completed");

    auto usage = usage_rows();
    // The turn is one usage row even though it made two requests to the model.
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].source, "chat_assistant_stream");
    EXPECT_EQ(usage[0].status, "success");
    EXPECT_EQ(usage[0].request_id, "r1");

    auto trace =
        testing_rig::read_json_lines(testing_rig::vexalo_root() / "work" / "traces" / "s1" / "r1.jsonl");
    std::vector<std::string> kinds;
    for (const auto& e : trace) kinds.push_back(e["kind"]);
    // Each model round leaves a request and a response entry, with the tool's call and result
    // between the two rounds. Setup opens the file and finish closes it.
    EXPECT_EQ(kinds, (std::vector<std::string>{"setup", "llm_request", "llm_response", "tool_call",
                                               "tool_result", "llm_request", "llm_response", "finish"}));
    // The key from SetUp is masked to its first four and last four characters, so
    // "sk-test-key-123456" is written as "sk-t****3456".
    EXPECT_EQ(trace[0]["data"]["api_key"], "sk-t****3456");
    // Pro was asked for but is not bound: the trace keeps the role that answered beside it.
    EXPECT_EQ(trace[0]["data"]["role"], "pro");
    EXPECT_EQ(trace[0]["data"]["effective_role"], "general");
    // Counts rounds that ran tools. The closing text round is not one of them, so two model
    // requests give 1.
    EXPECT_EQ(trace.back()["data"]["tool_rounds"], 1);
    EXPECT_EQ(trace.back()["data"]["status"], "success");

    // Released: no cancellation entry, and the approval is gone.
    EXPECT_FALSE(engine::stream_cancellation_registered("r1"));
    EXPECT_EQ(call("approve_tool_call", {{"requestId", "r1"}, {"callId", "call_1"}}).error(),
              "该工具调用不在待审批列表中，可能已过期");
}

// Chat mode runs in a single request without tools, so its session differs from an agent's: no
// segments on the answer and no task.json. The call is made on this thread because nothing in the
// turn waits for the user.
TEST_F(Turns, ChatModeStreamsTextAndStoresAPlainAnswer) {
    fake.answer(text_answer({"你好", "世界"}));
    CallResult r =
        call("chat_assistant_stream",
             {{"req", {{"content", "hi"}, {"mode", "chat"}, {"request_id", "r1"}, {"session_id", "c1"}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["reply"], "你好世界");
    EXPECT_FALSE(r.data().contains("cancelled"));
    EXPECT_EQ(sink->events_named("chat-stream-chunk").at(0).raw, R"({"request_id":"r1","chunk":"你好"})");
    EXPECT_EQ(chunks(), "你好世界");
    EXPECT_EQ(names().back(), "done");
    // The tools key must be missing altogether; an empty list would fail this too.
    EXPECT_FALSE(app::Json::parse(fake.only_request().body).contains("tools"));
    auto lines = testing_rig::read_json_lines(session_dir("c1") / "messages.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[1].contains("segments"));
    EXPECT_FALSE(fs::exists(session_dir("c1") / "task.json"));
    EXPECT_EQ(usage_rows().at(0).status, "success");

    // A blank request id gets a fresh UUID v4 that every event carries.
    fake.answer(text_answer({"ok"}));
    // The id is one space, so a blank value has to be treated like a missing one.
    CallResult blank =
        call("chat_assistant_stream", {{"req", {{"content", "hi"}, {"mode", "chat"}, {"request_id", " "}}}});
    ASSERT_TRUE(blank.ok());
    // Taken from the last event, because the caller did not choose the id. In the pattern below,
    // the fixed 4 is the UUID version digit and [89ab] the variant digit.
    std::string id = sink->events().back().payload["request_id"];
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
}

TEST_F(Turns, APieceHeldByTheBatchingIsSentWhenTheModelPauses) {
    // The second piece lands inside the interval after the first one's send, so it is gathered;
    // then the model says nothing for three seconds. The piece must not wait for the model.
    using namespace std::chrono_literals;
    namespace o = fakes::openai_sse;
    // A chunk's delay is waited before that chunk. The second piece comes 5 ms after the first,
    // inside the 32 ms interval, and the 3000 ms on the third is the pause in which the second
    // must still get out.
    fake.answer(fakes::Response::sse({{o::text("第一段")},
                                      {o::text("第二段"), 5ms},
                                      {o::text("第三段"), 3000ms},
                                      {o::usage(7, 3)},
                                      {o::kDone}}));
    auto turn = start({{"content", "hi"}, {"mode", "chat"}, {"request_id", "rp"}, {"session_id", "pause"}});
    ASSERT_TRUE(sink->wait_for("chat-stream-chunk"));
    // The clock starts when the first chunk is seen, so connecting and starting the turn do not
    // count toward the limit.
    const auto first = std::chrono::steady_clock::now();
    // The loop gives up after 2500 ms, before the third piece is due at about 3000 ms. If the held
    // piece came out only together with the third, the check below would still find the first
    // piece alone and fail.
    while (chunks() != "第一段第二段" && std::chrono::steady_clock::now() - first < 2500ms)
        std::this_thread::sleep_for(1ms);
    const auto waited = std::chrono::steady_clock::now() - first;
    EXPECT_EQ(chunks(), "第一段第二段");
    // The interval is 32 ms; the bound leaves room for a loaded machine and still sits far below
    // the pause.
    EXPECT_LT(waited, 1000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

    CallResult r = turn.get();
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(chunks(), "第一段第二段第三段");
    // Three separate chunk events show that the second piece was sent by itself and not merged
    // into the third.
    EXPECT_EQ(names(), (std::vector<std::string>{"chunk", "chunk", "chunk", "done"})) << ::testing::PrintToString(names());
}

// Stops a turn while its text is still streaming. The text shown so far is kept, the mode's own
// note is added, and the turn ends as a success with cancelled set.
TEST_F(Turns, StopMidStreamEndsWithTheNoteInEitherMode) {
    for (std::string mode : {"chat", "agent"}) {
        // With a new sink, the wait below cannot be satisfied by a chunk left over from the other
        // mode.
        sink = RecordingSink::install();
        // The 400 ms before each piece leaves time to send the stop after the first piece is seen
        // and before the second arrives.
        fake.answer(text_answer({"第一段", "第二段", "第三段"}, std::chrono::milliseconds(400)));
        std::string sid = "stop-" + mode;
        auto turn =
            start({{"content", "hi"}, {"mode", mode}, {"request_id", "rs-" + mode}, {"session_id", sid}});
        ASSERT_TRUE(sink->wait_for("chat-stream-chunk"));
        // The id is sent with a space on either side and must still match, so the command trims
        // it.
        EXPECT_TRUE(call("cancel_chat_assistant_stream", {{"requestId", " rs-" + mode + " "}}).ok());
        CallResult r = turn.get();
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_EQ(r.data()["cancelled"], true);
        const std::string note =
            mode == "agent" ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]";
        auto events = sink->events();
        ASSERT_GE(events.size(), 2u);
        // The note is the last chunk, directly ahead of done. A page that just appends chunks
        // therefore ends up with the same text as the stored reply.
        EXPECT_EQ(events[events.size() - 2].payload["chunk"], note);
        EXPECT_EQ(events.back().name, "chat-stream-done");
        EXPECT_EQ(r.data()["reply"], "第一段" + note);
        if (mode == "agent") {
            // A stopped task is paused, not failed or completed. Chat turns have no task file,
            // hence the condition.
            EXPECT_EQ(read_json(session_dir(sid) / "task.json")["status"], "paused");
        }
    }
    auto usage = usage_rows();
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].status, "cancelled");
}

// A stop that arrives before its turn has registered the request id (the page sends it in the
// first moments of a turn) is kept: the turn starts stopped. A stop for a turn that already ended
// is not kept for a later turn of the same id, and a kept stop is used once.
TEST_F(Turns, AStopBeforeTheTurnRegistersIsKeptForIt) {
    // Each mode plays three turns on one request id: stopped in advance, free to run, and run
    // after a stop that came too late. The order matters, since the second turn proves the kept
    // stop was used up by the first.
    for (std::string mode : {"chat", "agent"}) {
        sink = RecordingSink::install();
        const std::string rid = "early-" + mode;
        // No turn has this id yet, and the command still answers ok. That is why the page needs no
        // knowledge of whether the turn has registered.
        ASSERT_TRUE(call("cancel_chat_assistant_stream", {{"requestId", rid}}).ok());
        fake.answer(text_answer({"第一段", "第二段"}, std::chrono::milliseconds(200)));
        CallResult r =
            call("chat_assistant_stream",
                 {{"req", {{"content", "hi"}, {"mode", mode}, {"request_id", rid}, {"session_id", rid}}}});
        ASSERT_TRUE(r.ok()) << r.body;
        // Fatal on purpose: if the early stop was lost, the checks on the note and on the next
        // turns would say nothing useful.
        ASSERT_TRUE(r.data().value("cancelled", false)) << mode << ": " << r.body;
        const std::string note =
            mode == "agent" ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]";
        EXPECT_EQ(last("chat-stream-chunk")["chunk"], note);
        EXPECT_EQ(sink->events().back().name, "chat-stream-done");
        EXPECT_EQ(r.data()["reply"].get<std::string>().find("第二段"), std::string::npos) << r.body;

        // The kept stop was used: the next turn of the id runs to its end.
        fake.replace_script({text_answer({"完整"})});
        CallResult again =
            call("chat_assistant_stream",
                 {{"req", {{"content", "hi"}, {"mode", mode}, {"request_id", rid}, {"session_id", rid}}}});
        ASSERT_TRUE(again.ok()) << again.body;
        EXPECT_FALSE(again.data().value("cancelled", false)) << again.body;
        EXPECT_EQ(again.data()["reply"], "完整");

        // A stop for the turn that just ended does not stop the next one.
        ASSERT_TRUE(call("cancel_chat_assistant_stream", {{"requestId", rid}}).ok());
        fake.replace_script({text_answer({"又一次"})});
        CallResult late =
            call("chat_assistant_stream",
                 {{"req", {{"content", "hi"}, {"mode", mode}, {"request_id", rid}, {"session_id", rid}}}});
        ASSERT_TRUE(late.ok()) << late.body;
        EXPECT_EQ(late.data()["reply"], "又一次") << late.body;
    }
}

// A long answer with escapes and multi-byte characters is stored and answered byte for byte as
// the JSON library writes it, whole or cut by a stop, in either mode.
TEST_F(Turns, LongAnswersAreStoredAndAnsweredAsTheLibraryWritesThem) {
    std::string part;
    for (int i = 0; i < 3000; ++i) part += "第" + std::to_string(i) + "段 \"引号\" \\ 😀\n\t\x01";
    struct Case {
        std::string mode;
        bool stop;
    };
    const Case cases[] = {{"chat", false}, {"chat", true}, {"agent", false}, {"agent", true}};
    for (const Case& c : cases) {
        sink = RecordingSink::install();
        const std::string sid = "long-" + c.mode + (c.stop ? "-stop" : "");
        // Only the stop cases need a pause between the two parts, so that the stop lands after the
        // first part and before the second.
        fake.replace_script({text_answer({part, part}, std::chrono::milliseconds(c.stop ? 400 : 0))});
        app::Json req = {{"content", "hi"}, {"mode", c.mode}, {"request_id", sid}, {"session_id", sid}};
        CallResult r;
        std::string expected = part + part;
        if (c.stop) {
            auto turn = start(req);
            ASSERT_TRUE(sink->wait_for("chat-stream-chunk"));
            EXPECT_TRUE(call("cancel_chat_assistant_stream", {{"requestId", sid}}).ok());
            r = turn.get();
            // The first part was already sent as a chunk when the stop came, so it is kept whole
            // and the note takes the place of the second part.
            expected =
                part + (c.mode == "agent" ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]");
        } else {
            r = call("chat_assistant_stream", {{"req", req}});
        }
        ASSERT_TRUE(r.ok()) << sid << ": " << r.body.substr(0, 300);
        // Parsing and dumping must reproduce the body exactly. OrderedJson keeps the keys in the
        // order they were read, so a different key order does not show up as a difference here.
        EXPECT_EQ(app::OrderedJson::parse(r.body).dump(), r.body) << sid;
        EXPECT_EQ(r.data()["reply"], expected) << sid;
        const std::string log = testing_rig::read_file(session_dir(sid) / "messages.jsonl");
        ASSERT_TRUE(log.ends_with("}\n")) << sid;
        // Searching back from size - 2 skips the newline that ends the file. For "A}\nB}\n", with
        // size 6, the search starts at 4, finds the newline at 2, and the last line starts at 3.
        // The next statement drops its closing newline.
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1, std::string::npos);
        const std::string line = last.substr(0, last.size() - 1);
        EXPECT_EQ(app::Json::parse(line).dump(), line) << sid;
        EXPECT_EQ(app::Json::parse(line)["content"], expected) << sid;
        // The count is in code points, not bytes: 段 takes three bytes and the emoji four, and each
        // counts as one. The stop note is part of the count because it is part of the stored
        // answer.
        EXPECT_EQ(usage_rows().back().assistant_chars,
                  static_cast<std::int64_t>(util::count_code_points(expected)))
            << sid;
    }
}

// Separates two ways to fail: the model answers with an error, or the route cannot run agent tools
// and is refused before a request is made. In neither case does the fixture's sink get a
// chat-stream event; the caller learns of the failure from the returned error.
TEST_F(Turns, ModelErrorsAndUnsupportedRoutesSendNoClosingEvents) {
    // Queued once for two turns: the fake goes on serving its last answer when the script has run
    // out, so the agent turn below gets the same failure.
    fake.answer(fakes::Response::json(R"({"error":"boom"})", 500));
    CallResult chat =
        call("chat_assistant_stream", {{"req", {{"content", "hi"}, {"mode", "chat"}, {"session_id", "e1"}}}});
    EXPECT_FALSE(chat.ok());
    EXPECT_EQ(chat.error().rfind("调用模型时出现错误: ", 0), 0u) << chat.error();
    // A failed call still returns data. The reply is a text meant for the conversation, worded
    // differently from the error beside it.
    EXPECT_EQ(chat.data()["reply"].get<std::string>().rfind("抱歉，调用模型时出现错误：", 0), 0u);
    CallResult agent = call("chat_assistant_stream",
                            {{"req", {{"content", "hi"}, {"mode", "agent"}, {"session_id", "e2"}}}});
    EXPECT_FALSE(agent.ok());
    EXPECT_TRUE(names().empty()) << ::testing::PrintToString(names());
    EXPECT_EQ(read_json(session_dir("e2") / "task.json")["status"], "failed");
    // A failed agent turn marks its task as failed and its session as crashed, two different words
    // in two files.
    EXPECT_EQ(read_json(session_dir("e2") / "state.json")["state"], "crashed");
    EXPECT_EQ(usage_rows().at(1).status, "llm_error");

    using config::types::ApiProtocol;
    ASSERT_TRUE(config::settings::add_provider("resp", "k2", ApiProtocol::OpenAIResponse, fake.base_url(),
                                               {config::types::ModelEntry{"m2"}}, {})
                    .ok());
    auto providers = config::settings::load_provider_store();
    ASSERT_TRUE(providers.ok());
    // The role is bound by provider id, so the id is looked up by the name given above and not
    // assumed to equal it.
    std::string resp_id;
    for (const auto& p : providers->providers)
        if (p.name == "resp") resp_id = p.id;
    ASSERT_TRUE(config::settings::switch_role("general", resp_id, ApiProtocol::OpenAIResponse, "m2").ok());
    // Taken before the refused turn, since the earlier turns already sent requests to the same
    // fake. An unchanged count shows that the refusal came first.
    std::size_t before = fake.requests().size();
    CallResult refused = call("chat_assistant_stream",
                              {{"req", {{"content", "hi"}, {"mode", "agent"}, {"session_id", "e3"}}}});
    EXPECT_EQ(refused.error(),
              "当前供应商使用 OpenAI Response 协议，暂不支持代理工作模式的工具调用。请在设置中改为 OpenAI / "
              "Anthropic / "
              "Gemini。");
    EXPECT_EQ(fake.requests().size(), before);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(usage_rows().back().status, "protocol_unsupported");
}

// The two endings decided before any round store the answer marked failed and nothing beside it
// (no model name, no segments), and count the turn once.
TEST(TurnsWithoutARound, EndingsBeforeTheFirstRoundStoreOnlyTheMarkedAnswer) {
    auto sink = RecordingSink::install();
    CallResult none =
        call("chat_assistant_stream",
             {{"req", {{"content", "hi"}, {"mode", "chat"}, {"request_id", "n1"}, {"session_id", "n1"}}}});
    EXPECT_EQ(none.error(), "未配置可用模型");
    const std::string reply = none.data()["reply"];
    EXPECT_EQ(reply.rfind("已收到你的消息，但当前未配置模型。", 0), 0u) << reply;
    EXPECT_FALSE(none.data().contains("model"));
    std::vector<std::string> names;
    for (const auto& e : sink->events()) names.push_back(e.name);
    // Unlike a model error, this ending does send a chunk and done, so the page shows the
    // explanation as an ordinary answer.
    EXPECT_EQ(names, (std::vector<std::string>{"chat-stream-chunk", "chat-stream-done"}));
    EXPECT_EQ(sink->events_named("chat-stream-chunk").at(0).payload["chunk"], reply);

    fakes::ProviderFake fake;
    using config::types::ApiProtocol;
    ASSERT_TRUE(config::settings::add_provider("resp", "k2", ApiProtocol::OpenAIResponse, fake.base_url(),
                                               {config::types::ModelEntry{"m2"}}, {})
                    .ok());
    auto providers = config::settings::load_provider_store();
    ASSERT_TRUE(providers.ok());
    // Binding pro alone is enough for an agent turn to find its model, which lets the refusal name
    // m2.
    ASSERT_TRUE(
        config::settings::switch_role("pro", providers->providers.at(0).id, ApiProtocol::OpenAIResponse, "m2")
            .ok());
    CallResult refused = call("chat_assistant_stream",
                              {{"req", {{"content", "do it"}, {"mode", "agent"}, {"session_id", "p1"}}}});
    EXPECT_FALSE(refused.ok());
    // The model is named in the returned data, while the loop below requires that the stored line
    // leaves it out.
    EXPECT_EQ(refused.data()["model"], "m2");
    EXPECT_EQ(refused.data()["reply"], refused.error());
    EXPECT_EQ(read_json(session_dir("p1") / "task.json")["status"], "failed");
    EXPECT_EQ(fake.requests().size(), 0u);

    // Both endings must store the same shape: two lines, with the answer marked failed and without
    // model, segments or usage.
    for (const char* session : {"n1", "p1"}) {
        SCOPED_TRACE(session);
        auto lines = testing_rig::read_json_lines(session_dir(session) / "messages.jsonl");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1]["failed"], true);
        for (const char* key : {"model", "segments", "usage_prompt_tokens"})
            EXPECT_FALSE(lines[1].contains(key)) << key;
    }
    auto rows = usage_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "model_unconfigured");
    EXPECT_EQ(rows[0].error_message, "未配置可用模型");
    EXPECT_EQ(rows[1].status, "protocol_unsupported");
}

// Tests either side of the threshold. A history of 39 messages is sent as it is, and one of 40 is
// summarised by a request of its own before the first round.
TEST_F(Turns, LongAgentHistoriesAreSummarisedFirst) {
    for (int count : {39, 40}) {
        // A new fake for each count starts its request list at zero, so the sizes below belong to
        // this turn alone. The role is then moved to the provider just added, which is the last in
        // the store.
        fakes::ProviderFake server;
        using config::types::ApiProtocol;
        ASSERT_TRUE(config::settings::add_provider("f" + std::to_string(count), "k", ApiProtocol::OpenAI,
                                                   server.base_url(), {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        auto providers = config::settings::load_provider_store();
        ASSERT_TRUE(providers.ok());
        ASSERT_TRUE(config::settings::switch_role("general", providers->providers.back().id,
                                                  ApiProtocol::OpenAI, "m1")
                        .ok());
        // With 39 messages there is no summary request, so this first answer becomes the turn's
        // reply and the second stays unused.
        server.answer(text_answer({"早先的摘要"}));
        server.answer(text_answer({"回答"}));
        app::Json history = app::Json::array();
        // Even numbers are the user's and odd ones the assistant's, so the summary's transcript
        // must begin with h0 as the user's line.
        for (int i = 0; i < count; ++i)
            history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "h" + std::to_string(i)}});
        CallResult r = call("chat_assistant_stream",
                            {{"req", {{"content", "现在"}, {"mode", "agent"}, {"history", history}}}});
        ASSERT_TRUE(r.ok()) << r.body;
        auto requests = server.requests();
        if (count == 39) {
            ASSERT_EQ(requests.size(), 1u);
            // The 41 messages are the system prompt, all 39 from the history and the new text.
            EXPECT_EQ(request_messages(requests[0]).size(), 41u);
            continue;
        }
        ASSERT_EQ(requests.size(), 2u);
        app::Json summary = request_messages(requests[0]);
        EXPECT_EQ(summary[0]["content"].get<std::string>().rfind("你是一个对话摘要助手。", 0), 0u);
        EXPECT_EQ(summary[1]["content"].get<std::string>().rfind("请摘要以下对话历史：\n\n[用户]: h0\n", 0),
                  0u);
        app::Json next = request_messages(requests[1]);
        // Of the 12 messages, the first is the system prompt, the second the summary and the last
        // the new text. That leaves nine places between them, in contrast to the 40 messages that
        // were given.
        ASSERT_EQ(next.size(), 12u);
        EXPECT_EQ(next[1]["content"], "以下是之前对话的摘要：\n\n早先的摘要");
        EXPECT_EQ(next[11]["content"], "现在");
    }
}

// A stop while a long history is being summarised ends the turn then, not when the summary's
// answer would have come: the summary's request stops with the turn and no round follows.
TEST_F(Turns, AStopDuringTheSummaryEndsTheTurnAtOnce) {
    // The fake waits 30 seconds before the first piece, far longer than the test allows the turn
    // to take after its stop.
    fake.answer(text_answer({"摘要开头", "摘要结尾"}, std::chrono::seconds(30)));
    app::Json history = app::Json::array();
    for (int i = 0; i < 40; ++i)
        history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "h" + std::to_string(i)}});
    auto turn = start({{"content", "现在"},
                       {"mode", "agent"},
                       {"request_id", "r-sum"},
                       {"session_id", "s-sum"},
                       {"history", history}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The summary phase is watched through the fake's request list, so the stop is sent once the
    // summary's request has really arrived and not before it.
    while (fake.requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(fake.requests().size(), 1u);
    ASSERT_TRUE(call("cancel_chat_assistant_stream", {{"requestId", "r-sum"}}).ok());
    // Ten seconds against the summary's thirty: a turn that waited for the summary's answer could
    // not be ready in time.
    ASSERT_EQ(turn.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the turn waited for the summary after its stop";
    CallResult r = turn.get();
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["cancelled"], true);
    // Nothing was answered before the stop, so the reply is the note alone, without the blank
    // lines that set it off from earlier text.
    EXPECT_EQ(r.data()["reply"], "[已停止本次执行，后续步骤已取消]");
    EXPECT_EQ(sink->events().back().name, "chat-stream-done");
    // Still the summary's single request, so no model round was started after the stop.
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(read_json(session_dir("s-sum") / "task.json")["status"], "paused");
}

// With the preset pets routing automatically the model is sent the dispatch block; the session keeps
// what the user typed: its log, its title and the history view.
TEST_F(Turns, TypedTextIsStoredWhileTheModelGetsTheDispatch) {
    // Approvals are off for this test, because the turns run on the test's own thread and nobody
    // could answer a pending call_pet.
    config("approval_mode = \"auto_all\"");
    const std::string typed = "帮我总结一下这周的工作";
    const std::string dispatch =
        typed +
        "\n\n[宠物工具调度任务]\n你必须通过 `call_pet` 工具执行以下子任务，不要直接在文本里假装执行。\n"
        "\n- 调度方式：自动路由（关键词识别）\n\n调用清单（按 JSON 参数调用 call_pet）：\n"
        "1. {\"pet_id\":\"dolphin_writer\",\"task\":\"帮我总结一下这周的工作\"}\n\n"
        "注意：禁止跳过工具调用直接臆造宠物结果。";
    struct Case {
        std::string session;
        std::optional<std::string> display;
        std::string stored;
        bool through_pet;
    };
    // An absent or blank display text falls back to the full dispatch, and a padded one is stored
    // trimmed. Only the first case plays the pet's part, since that route is the same for the
    // rest.
    const std::vector<Case> cases = {
        {"sd1", typed, typed, true},
        {"sd2", std::nullopt, dispatch, false},
        {"sd3", std::string("   "), dispatch, false},
        {"sd4", "  " + typed + "\n", typed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        // The answers are queued in the order they are used: the agent asks for the pet, the pet's
        // own request is answered, and the agent's second round closes the turn.
        if (c.through_pet) {
            fake.answer(tool_answer("p1", "call_pet", {{"pet_id", "dolphin_writer"}, {"task", typed}}));
            fake.answer(text_answer({"本周完成了三件事"}));
        }
        fake.answer(text_answer({"总结好了"}));
        app::Json req = {{"content", dispatch},
                         {"mode", "agent"},
                         {"request_id", "r" + c.session},
                         {"session_id", c.session}};
        if (c.display) req["display_content"] = *c.display;
        CallResult r = call("chat_assistant_stream", {{"req", req}}, std::chrono::seconds(60));
        ASSERT_TRUE(r.ok()) << r.body;

        auto requests = fake.requests();
        // The fake is shared by all cases, so this turn's first request is counted from the end.
        // After the first case there are 3 requests and the index is 0; after the second there are
        // 4 and the index is 3.
        const std::size_t first = requests.size() - (c.through_pet ? 3 : 1);
        EXPECT_EQ(request_messages(requests[first]).back()["content"], dispatch);
        if (c.through_pet) {
            // The request in the middle is the pet's own, recognised by its system prompt, which
            // shows that the call really reached a pet.
            EXPECT_NE(requests[first + 1].body.find("你是维萨洛的宠物子 Agent"), std::string::npos);
            auto pet_calls = sink->events_named("chat-stream-tool-call");
            ASSERT_FALSE(pet_calls.empty());
            EXPECT_EQ(pet_calls.back().payload["name"], "call_pet");
        }

        auto lines = testing_rig::read_json_lines(session_dir(c.session) / "messages.jsonl");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0]["content"], c.stored);
        std::string title = read_json(session_dir(c.session) / "state.json")["title"];
        if (c.stored == typed) {
            EXPECT_EQ(title, typed);
        }
        // The history view is asked as well as the file, because it is what the page displays when
        // a session is reopened.
        CallResult detail = call("get_session_detail", {{"sessionId", c.session}});
        ASSERT_TRUE(detail.ok()) << detail.body;
        EXPECT_EQ(detail.data()["messages"][0]["content"], c.stored);
    }
}

// A call the policy refuses whatever the user answers is refused at once: no approval is asked.
TEST_F(Turns, CallsBoundToBeRefusedAskNoApproval) {
    // The approval timeout of 30 seconds is longer than the 20 seconds each call below is given,
    // so a turn that did wait for an approval could not pass.
    config("approval_mode = \"auto_read\"\napproval_timeout_secs = 30");
    const fs::path outside = testing_rig::vexalo_root().parent_path() / "outside-every-root";
    const fs::path locked = outside / "locked";
    fs::create_directories(locked);
    testing_rig::write_file(locked / "a.txt", "secret");
    ASSERT_TRUE(file_manager::add_protected_root(locked.string()).ok());
    const fs::path memory_index = character::characters_root() / "helper" / "memory" / "index.md";
    testing_rig::write_file(memory_index, "# index");
    // The refusal names the resolved path. canonical() makes the expected text match even where
    // the test root is reached through a symbolic link, and it needs the folder to exist already.
    const std::string locked_text = "已拒绝：" + fs::canonical(locked).string();

    struct Case {
        std::string tool;
        app::Json args;
        std::string refusal_starts;
    };
    const std::vector<Case> cases = {
        {"read_file", {{"path", memory_index.string()}}, "禁止通过 read_file 读取记忆文件或 soul.md"},
        {"get_file_info", {{"path", memory_index.string()}}, "禁止通过 get_file_info 读取记忆文件"},
        {"read_file", {{"path", (locked / "a.txt").string()}}, locked_text},
        {"write_file", {{"path", (locked / "new.txt").string()}, {"content", "x"}}, locked_text},
        {"list_directory", {{"path", locked.string()}}, locked_text},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        // The sink is kept across the cases, so the new event is recognised by the count growing
        // by exactly one.
        const std::size_t calls_before = sink->events_named("chat-stream-tool-call").size();
        const std::string id = "rf" + std::to_string(++n);
        fake.replace_script({tool_answer("c" + id, c.tool, c.args), text_answer({"好的"})});
        CallResult r = call("chat_assistant_stream",
                            {{"req", {{"content", "看看"}, {"mode", "agent"}, {"request_id", id}}}},
                            std::chrono::seconds(20));
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_TRUE(sink->events_named("chat-stream-tool-pending").empty());
        auto tool_calls = sink->events_named("chat-stream-tool-call");
        ASSERT_EQ(tool_calls.size(), calls_before + 1);
        // The card is announced as needing no approval, even for write_file, because the refusal
        // is already certain.
        EXPECT_EQ(tool_calls.back().payload["requires_approval"], false);
        app::Json result = last("chat-stream-tool-result");
        EXPECT_EQ(result["success"], false);
        // The error is null on success, and get<std::string>() on null throws. The check turns
        // that case into an ordinary failure of the comparison below.
        const std::string error = result["error"].is_string() ? result["error"].get<std::string>() : "";
        EXPECT_EQ(error.rfind(c.refusal_starts, 0), 0u) << error;
        // The model reads the same refusal as the card, with a prefix that marks it as a failed
        // tool call.
        EXPECT_EQ(request_messages(fake.requests().back()).back()["content"], "工具执行失败: " + error);
    }
    // The refused write must also have left no file behind.
    EXPECT_FALSE(fs::exists(locked / "new.txt"));
}

// A script that fails still shows the model what it printed, cut to the output cap, then the error.
TEST_F(Turns, FailedScriptKeepsItsOutputForTheModel) {
    config("approval_mode = \"auto_read\"\nsandbox_enabled = true\nsandbox_timeout_secs = 1");
    // max_chars does two jobs: it limits the size of the message, and a value above 1000 marks the
    // case in which the output has to be cut.
    struct Case {
        std::string code, starts, ends;
        std::size_t max_chars;
    };
    const std::string cut_note = "[输出已截断，原始长度 40000 字符]";
    // The cases are a thrown error after some output, a time limit reached after some output, and
    // an error after more output than the cap lets through.
    const std::vector<Case> cases = {
        {"console.log('第一步完成'); throw new Error('坏了')",
         "工具执行失败: 出错前的输出:\n第一步完成\n\n错误: ", "错误: Exception generated by QuickJS", 200},
        {"console.log('还在算'); while (true) {}",
         "工具执行失败: 出错前的输出:\n还在算\n\n错误: 执行超时（1秒限制）", "执行超时（1秒限制）", 200},
        {"console.log('x'.repeat(40000)); throw new Error('太长')", "工具执行失败: 出错前的输出:\nxxxx",
         "错误: Exception generated by QuickJS", 31000},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string id = "rs" + std::to_string(++n);
        fake.replace_script(
            {tool_answer("c" + id, "execute_code", {{"language", "javascript"}, {"code", c.code}}),
             text_answer({"好的"})});
        CallResult r = call("chat_assistant_stream",
                            {{"req", {{"content", "算一下"}, {"mode", "agent"}, {"request_id", id}}}});
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_TRUE(sink->events_named("chat-stream-tool-pending").empty());
        app::Json sent = request_messages(fake.requests().back()).back();
        ASSERT_EQ(sent["role"], "tool");
        const std::string content = sent["content"];
        EXPECT_EQ(content.rfind(c.starts, 0), 0u) << content.substr(0, 300);
        EXPECT_NE(content.find(c.ends), std::string::npos) << content.substr(0, 300);
        // size() counts bytes. The flood of the third case is plain ASCII, so 31000 leaves room
        // for the capped output plus its note and the error text.
        EXPECT_LE(content.size(), c.max_chars);
        // Compares two truths: the cut note must be there in the long case and must be missing in
        // the short ones, so output that fits is left whole.
        EXPECT_EQ(content.find(cut_note) != std::string::npos, c.max_chars > 1000) << content.size();
    }
}

// A script that prints without end until its time runs out: the card's event and the stored call
// keep its output cut the way the model's copy is, not the megabytes held while it ran.
TEST_F(Turns, TimedOutFloodIsStoredAndShownAsTheModelReadsIt) {
    config("approval_mode = \"auto_read\"\nsandbox_enabled = true\nsandbox_timeout_secs = 2");
    // Each print is 1 << 20, or 1048576, characters, so a single line is already far above the
    // cap, and the loop goes on until the two seconds are over.
    fake.replace_script({tool_answer("cflood", "execute_code",
                                     {{"language", "javascript"},
                                      {"code", "const s = 'x'.repeat(1 << 20); for (;;) console.log(s)"}}),
                         text_answer({"好的"})});
    CallResult r = call(
        "chat_assistant_stream",
        {{"req", {{"content", "刷屏"}, {"mode", "agent"}, {"request_id", "flood"}, {"session_id", "sf"}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    const std::string model_copy = request_messages(fake.requests().back()).back()["content"];
    const std::string head = "工具执行失败: 出错前的输出:\n";
    const std::string tail = "\n\n错误: 执行超时（2秒限制）";
    ASSERT_EQ(model_copy.rfind(head, 0), 0u) << model_copy.substr(0, 200);
    ASSERT_TRUE(model_copy.ends_with(tail)) << model_copy.substr(model_copy.size() - 200);
    // What lies between the fixed head and tail is the printed part with its cut note. The sizes
    // are in bytes, as substr expects, and the two checks above ensure that the subtraction cannot
    // wrap.
    const std::string printed = model_copy.substr(head.size(), model_copy.size() - head.size() - tail.size());
    EXPECT_LT(printed.size(), 31000u);
    EXPECT_NE(printed.find("[输出已截断，原始长度 "), std::string::npos);

    app::Json result = last("chat-stream-tool-result");
    EXPECT_EQ(result["success"], false);
    // The card's error is the model's message without the leading failure prefix, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(result["error"], model_copy.substr(std::string("工具执行失败: ").size()));
    // The output field is itself a JSON text inside the payload, so it has to be parsed a second
    // time to reach stdout and the exit code. A run ended by its time limit reports 124.
    app::Json shown = app::Json::parse(result["output"].get<std::string>());
    EXPECT_EQ(shown["stdout"], printed);
    EXPECT_EQ(shown["exit_code"], 124);

    const std::string log = testing_rig::read_file(session_dir("sf") / "messages.jsonl");
    // The bound of 200 KiB is below the size of one printed line, so storing even a single line
    // uncut would fail here.
    EXPECT_LT(log.size(), 200u * 1024u);
    auto lines = testing_rig::read_json_lines(session_dir("sf") / "messages.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    const app::Json& stored = lines[1]["segments"][0]["toolCall"];
    ASSERT_TRUE(stored.contains("result")) << stored.dump().substr(0, 500);
    EXPECT_EQ(app::Json::parse(stored["result"]["output"].get<std::string>())["stdout"], printed);
}

// A refusal by the user does not end the turn. The model is told about it in place of a tool
// result and then answers in a second round.
TEST_F(Turns, RejectedApprovalTellsTheModel) {
    config("approval_mode = \"auto_read\"");
    fake.answer(tool_answer("c1", "write_file", {{"path", "a.txt"}, {"content", "x"}}));
    fake.answer(text_answer({"好的"}));
    auto turn = start({{"content", "写"}, {"mode", "agent"}, {"request_id", "rj"}});
    ASSERT_TRUE(sink->wait_for("chat-stream-tool-pending"));
    EXPECT_TRUE(call("reject_tool_call", {{"requestId", "rj"}, {"callId", "c1"}}).ok());
    ASSERT_TRUE(turn.get().ok());
    // The reason says who decided, and timeout_secs is null because no time ran out; the timeout
    // test expects a number in the same field.
    EXPECT_EQ(sink->events_named("chat-stream-tool-rejected").at(0).raw,
              R"({"request_id":"rj","call_id":"c1","reason":"user_rejected","timeout_secs":null})");
    // A rejected call closes with the rejected event in place of a result, so the page must accept
    // either one as the end of a card.
    EXPECT_TRUE(sink->events_named("chat-stream-tool-result").empty());
    EXPECT_EQ(request_messages(fake.requests().back()).back()["content"], "用户拒绝了此工具调用");
}

// Nobody answers here, so the turn can run on the test's own thread and comes back when the
// approval has expired and the model has replied.
TEST_F(Turns, UnansweredApprovalTimesOut) {
    config("approval_mode = \"auto_read\"\napproval_timeout_secs = 5");
    fake.answer(tool_answer("c2", "write_file", {{"path", "a.txt"}, {"content", "x"}}));
    fake.answer(text_answer({"好的"}));
    auto started = std::chrono::steady_clock::now();
    CallResult timed = call("chat_assistant_stream",
                            {{"req", {{"content", "写"}, {"mode", "agent"}, {"request_id", "rt"}}}});
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(timed.ok());
    // The lower bound is slightly under five seconds to allow for timer differences, and the upper
    // one leaves four seconds for the two model rounds.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(9));
    EXPECT_EQ(
        last("chat-stream-tool-rejected"),
        app::Json({{"request_id", "rt"}, {"call_id", "c2"}, {"reason", "timeout"}, {"timeout_secs", 5}}));
    EXPECT_EQ(request_messages(fake.requests().back()).back()["content"],
              "审批超时（5 秒），系统已自动拒绝此工具调用");
}

// The stop has to wake a turn that is blocked on an approval, not on the model. The waiting call
// is closed as rejected with its own reason before the note and done are sent.
TEST_F(Turns, StopWhileWaitingForApproval) {
    config("approval_mode = \"auto_read\"");
    // Only the tool call is scripted, because no second round should follow the stop.
    fake.answer(tool_answer("c3", "write_file", {{"path", "a.txt"}, {"content", "x"}}));
    auto stopped = start({{"content", "写"}, {"mode", "agent"}, {"request_id", "rc"}});
    ASSERT_TRUE(sink->wait_for("chat-stream-tool-pending"));
    EXPECT_TRUE(call("cancel_chat_assistant_stream", {{"requestId", "rc"}}).ok());
    CallResult r = stopped.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data()["cancelled"], true);
    EXPECT_EQ(last("chat-stream-tool-rejected")["reason"], "cancelled");
    EXPECT_EQ(names(),
              (std::vector<std::string>{"tool-call", "tool-pending", "tool-rejected", "chunk", "done"}));
    EXPECT_EQ(last("chat-stream-chunk")["chunk"], "\n\n[已停止本次执行，后续步骤已取消]");
}

// Two guards against endless tool use that end differently: the round limit is reported as an
// error without done, while the loop stop ends as a normal answer with done.
TEST_F(Turns, RoundLimitAndLoopStop) {
    config("approval_mode = \"auto_all\"\nmax_steps = 1");
    fake.answer(tool_answer("c1", "get_system_info", app::Json::object()));
    CallResult limited =
        call("chat_assistant_stream", {{"req", {{"content", "x"}, {"mode", "agent"}, {"session_id", "l1"}}}});
    EXPECT_EQ(limited.error(), "达到工具调用上限（1 轮）");
    // The note is still streamed so the user sees why the text ends, although the command itself
    // returns an error.
    EXPECT_EQ(last("chat-stream-chunk")["chunk"], "\n\n[已达到工具调用上限（1轮），停止继续调用]");
    EXPECT_TRUE(sink->events_named("chat-stream-done").empty());
    EXPECT_EQ(read_json(session_dir("l1") / "task.json")["status"], "failed");
    EXPECT_EQ(usage_rows().back().status, "tool_round_limit");

    // Writing the file again without max_steps lifts the limit of one round, which would otherwise
    // end the next turn before a loop could be noticed.
    config("approval_mode = \"auto_all\"");
    sink = RecordingSink::install();
    fakes::ProviderFake looping;
    using config::types::ApiProtocol;
    ASSERT_TRUE(config::settings::add_provider("loop", "k", ApiProtocol::OpenAI, looping.base_url(),
                                               {config::types::ModelEntry{"m1"}}, {})
                    .ok());
    auto providers = config::settings::load_provider_store();
    ASSERT_TRUE(
        config::settings::switch_role("general", providers->providers.back().id, ApiProtocol::OpenAI, "m1")
            .ok());
    // One scripted answer is served for each of the five requests, so the model seems to repeat
    // the same call for ever. The call id is empty too, and the turn has to get by without one.
    looping.answer(tool_answer("", "get_system_info", app::Json::object()));
    CallResult loop = call("chat_assistant_stream", {{"req", {{"content", "x"}, {"mode", "agent"}}}});
    ASSERT_TRUE(loop.ok()) << loop.body;
    auto requests = looping.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The fourth request follows three identical calls. By then a message in the user's role must
    // warn the model about repeating itself.
    app::Json fourth = request_messages(requests[3]);
    bool warned = false;
    for (const auto& m : fourth)
        warned = warned || (m["role"] == "user" &&
                            m["content"].get<std::string>().find("检测到你在重复调用") != std::string::npos);
    EXPECT_TRUE(warned);
    // The model ignored the warning, so no further tools are run after the fifth request and the
    // note becomes part of the reply.
    EXPECT_NE(loop.data()["reply"].get<std::string>().find("已强制停止工具调用。请直接给出最终回答。]"),
              std::string::npos);
    EXPECT_EQ(names().back(), "done");
}

// Covers the two tools that talk to the page and not to the system: the plan list, which is
// offered in plan mode, and questions to the user, one answered and one malformed.
TEST_F(Turns, PlanListAndClarifications) {
    config("approval_mode = \"auto_all\"");
    app::Json todos{{"todos", {{{"id", "1"}, {"content", "写代码"}, {"status", "in_progress"}}}}};
    fake.answer(tool_answer("t1", "write_todos", todos));
    fake.answer(tool_answer("q1", "ask_clarification",
                            {{"question", "哪个目录？"}, {"clarification_type", "missing_info"}}));
    // The arguments are a JSON string where an object is expected, so the question cannot be read
    // and must fail without waiting for an answer.
    fake.answer(tool_answer("q2", "ask_clarification", app::Json("not an object")));
    fake.answer(text_answer({"完成"}));
    auto turn = start({{"content", "做"}, {"mode", "agent"}, {"request_id", "rp"}, {"plan_mode", true}});
    ASSERT_TRUE(sink->wait_for("chat-stream-clarification"));
    EXPECT_EQ(last("chat-stream-clarification")["question"], "❓ 哪个目录？");
    // The turn is blocked on this question until the reply arrives. The spaces around src are
    // there to show that the reply is trimmed before the model sees it.
    EXPECT_TRUE(
        call("respond_to_clarification", {{"requestId", "rp"}, {"callId", "q1"}, {"response", " src "}})
            .ok());
    CallResult r = turn.get();
    ASSERT_TRUE(r.ok()) << r.body;

    std::vector<std::string> order = names();
    auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at("todos-update"), at("tool-result"));
    // Two questions were asked and one event is expected, so the malformed one was never put to
    // the user.
    EXPECT_EQ(sink->events_named("chat-stream-clarification").size(), 1u);
    auto requests = fake.requests();
    // One request for each scripted answer. Request n carries the result of the tool called in
    // answer n - 1, so requests[2] ends with the reply to q1 and requests[3] with the failure of
    // q2.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(app::Json::parse(requests[0].body)["messages"][0]["content"].get<std::string>().find(
                  "<todo_list_system>"),
              std::string::npos);
    EXPECT_EQ(request_messages(requests[2]).back()["content"], "用户回复: src");
    EXPECT_EQ(request_messages(requests[3])
                  .back()["content"]
                  .get<std::string>()
                  .rfind("澄清请求失败: 解析澄清请求失败: ", 0),
              0u);
    // The failed question still closes its card with a failed result.
    auto results = sink->events_named("chat-stream-tool-result");
    // One result for each of t1, q1 and q2, in the order of the calls.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].payload["call_id"], "q2");
    EXPECT_EQ(results[2].payload["success"], false);
}

}  // namespace
