// The building blocks of a streamed turn, each on its own: chunk batching, the turn helpers, the
// command-support helpers the turn relies on, the loop detector, cancellation, clarification and
// the plan list.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "character/pet_agents.hpp"
#include "clarification/clarification.hpp"
#include "engine/events.hpp"
#include "engine/stream_cancellation.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "engine/tool_approval.hpp"
#include "engine/turn_text.hpp"
#include "llm/llm.hpp"
#include "loop_detection/loop_detection.hpp"
#include "plan_mode/plan_mode.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace cs = engine;
using namespace std::chrono_literals;
using testing_rig::RecordingSink;

namespace {

// The count is of pieces, not bytes: repeated("字", 200) is 200 characters but 600 bytes, a
// difference the batching tests rely on. A count of 0 gives an empty string.
std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Returns the decoded chunk texts in the order they were sent. It shows what was batched together
// but not how it was escaped; tests that care about escaping compare the raw text of each event.
std::vector<std::string> chunks_of(const RecordingSink& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.events_named("chat-stream-chunk")) out.push_back(e.payload["chunk"]);
    return out;
}

}  // namespace

// The caller owns the state of the batching: the waiting text and the time of the last send go in
// by reference, and each flush that sends empties the one and moves the other. The time is an
// argument too, so the test steps through exact milliseconds without sleeping.
TEST(ChunkBatching, ThresholdsOfCountTimeAndForce) {
    auto sink = RecordingSink::install();
    const auto t0 = cs::StreamClock::time_point{} + 1h;
    std::string pending = "first";
    std::optional<cs::StreamClock::time_point> last;

    // No send yet in the turn: the first piece goes at once.
    cs::flush_pending_stream_chunk("r1", pending, last, false, t0);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(last, t0);

    // 383 characters 31 ms after the send wait; the 384th sends them all.
    pending = repeated("a", 383);
    // Both limits are missed by one here: 383 characters against 384, and 31 ms against 32 ms
    // since the send at t0.
    cs::flush_pending_stream_chunk("r1", pending, last, false, t0 + 31ms);
    EXPECT_EQ(pending.size(), 383u);
    pending += "b";
    // The time is the same as in the call before, so only the added character can cause this send.
    cs::flush_pending_stream_chunk("r1", pending, last, false, t0 + 31ms);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(last, t0 + 31ms);

    // Characters, not bytes: 200 Chinese characters (600 bytes) within 32 ms stay pending.
    pending = repeated("字", 200);
    // The last send was at t0 + 31 ms, so 31 ms have passed. If bytes were counted, 600 would be
    // over the limit of 384 and the text would go now.
    cs::flush_pending_stream_chunk("r1", pending, last, false, t0 + 62ms);
    EXPECT_EQ(pending.size(), 600u);
    // 32 ms after the last send they go.
    cs::flush_pending_stream_chunk("r1", pending, last, false, t0 + 63ms);
    EXPECT_TRUE(pending.empty());

    // A forced flush of nothing sends nothing and keeps the last send.
    cs::flush_pending_stream_chunk("r1", pending, last, true, t0 + 100ms);
    // Had the empty flush moved this time to t0 + 100 ms, the next pieces would wait for an
    // interval that began with no send.
    EXPECT_EQ(last, t0 + 63ms);
    // A forced flush sends whatever waits, inside the interval too.
    pending = "tail";
    // Only 1 ms after the send at t0 + 63 ms and with 4 characters waiting, neither limit is
    // reached; the force flag alone sends the text. This is how the end of a turn loses nothing.
    cs::flush_pending_stream_chunk("r1", pending, last, true, t0 + 64ms);

    // Four chunks for seven flushes: the two that came too early and the forced one with nothing
    // waiting leave no event, not even an empty chunk.
    std::vector<std::string> expected{"first", repeated("a", 383) + "b", repeated("字", 200), "tail"};
    EXPECT_EQ(chunks_of(*sink), expected);
    auto events = sink->events_named("chat-stream-chunk");
    EXPECT_EQ(events[0].raw, R"({"request_id":"r1","chunk":"first"})");
}

// Text kept with its literal sends the same events as text escaped when it goes: in pieces that
// all came with their literal, in pieces of which some did not, with odd bytes in the request id.
TEST(ChunkBatching, PiecesWithTheirLiteralSendTheSameChunks) {
    // A piece of model text, and whether it is handed over together with its JSON-escaped form or
    // has to be escaped later.
    struct Piece {
        std::string text;
        bool with_literal;
    };
    // Pieces arrive 1 ms apart, so the 32 ms interval never runs out and only the first send, the
    // 384-character limit and the final forced flush decide the batches. In the fourth stream "a"
    // goes at once, "b\n" waits and goes with the 400 characters after it, then "c" with its
    // literal shares a batch with 384 characters that have none.
    const std::vector<std::vector<Piece>> streams = {
        {{"plain", true}, {repeated("字", 400), true}, {"a\n\"b\"\\c\x01", true}, {"tail", true}},
        {{"one", true}, {repeated("x\t", 300), false}, {"three\r", true}, {repeated("é", 500), true}},
        {{"only without", false}},
        // Pieces that wait, then one long enough to go on its own, then a short one after it.
        {{"a", true}, {"b\n", true}, {repeated("长", 400), true}, {"c", true}, {repeated("y", 384), false}},
        {{"", false}, {"x", true}},
    };
    // The second id needs escaping inside JSON and the third holds a byte that is not valid UTF-8,
    // so the id must be written the same way on each path as well.
    for (const std::string request_id : {"r1", "r\"2\n", "r\xFF"}) {
        for (const auto& stream : streams) {
            const auto t0 = cs::StreamClock::time_point{} + 1h;
            // Three runs follow over the same stream, each with its own sink installed just before
            // it. This first one keeps plain text and escapes it at the send; its events are the
            // reference for the other two.
            auto escaped_sink = RecordingSink::install();
            std::string pending;
            std::optional<cs::StreamClock::time_point> last;
            for (std::size_t i = 0; i < stream.size(); ++i) {
                pending += stream[i].text;
                cs::flush_pending_stream_chunk(request_id, pending, last, false, t0 + i * 1ms);
            }
            cs::flush_pending_stream_chunk(request_id, pending, last, true, t0 + 1s);

            auto quoted_sink = RecordingSink::install();
            cs::PendingStreamText kept;
            // Each run has to start as a new turn with no send yet. Otherwise the t0 + 1s left by
            // the run before would count as the last send and the first piece would not go at
            // once.
            last.reset();
            for (std::size_t i = 0; i < stream.size(); ++i) {
                const Piece& p = stream[i];
                if (p.with_literal) {
                    const std::string literal = nlohmann::json(p.text).dump();
                    // dump() puts quotes around the text, and the substr cuts them off: "plain"
                    // becomes 7 characters, of which 5 are taken from position 1. The view points
                    // into literal, which is destroyed at the end of this block, before the flush
                    // below.
                    kept.add(p.text, std::string_view(literal).substr(1, literal.size() - 2));
                } else {
                    // With no literal given for this piece, the waiting text can no longer be sent
                    // from the collected literals alone; the chunk must still come out the same.
                    kept.add(p.text);
                }
                cs::flush_pending_stream_chunk(cs::page_sink(), request_id, kept, last, false, t0 + i * 1ms);
            }
            cs::flush_pending_stream_chunk(cs::page_sink(), request_id, kept, last, true, t0 + 1s);
            EXPECT_TRUE(kept.text.empty());

            // The same pieces through add_stream_piece, which sends a piece that is due on its own
            // without keeping it first.
            auto added_sink = RecordingSink::install();
            cs::PendingStreamText added;
            last.reset();
            for (std::size_t i = 0; i < stream.size(); ++i) {
                const Piece& p = stream[i];
                // Built for each piece, even when it goes unused, and declared outside the if
                // because quoted is only a view into it and must stay valid through the call
                // below.
                const std::string literal = nlohmann::json(p.text).dump();
                std::optional<std::string_view> quoted;
                if (p.with_literal) quoted = std::string_view(literal).substr(1, literal.size() - 2);
                // One call both takes the piece and decides whether to send, so no flush follows
                // inside the loop; only the remainder needs the forced flush after it.
                cs::add_stream_piece(cs::page_sink(), request_id, added, last, p.text, quoted, t0 + i * 1ms);
            }
            cs::flush_pending_stream_chunk(cs::page_sink(), request_id, added, last, true, t0 + 1s);
            EXPECT_TRUE(added.text.empty());

            const auto expected = escaped_sink->events_named("chat-stream-chunk");
            // Without this, a run that sent nothing on any path would pass as equal.
            ASSERT_GE(expected.size(), 1u);
            for (const RecordingSink* sink : {quoted_sink.get(), added_sink.get()}) {
                const auto got = sink->events_named("chat-stream-chunk");
                // Stops the test before the loop could index past the shorter list. The loop
                // compares raw text, so a different but equivalent escape, which would parse to
                // the same chunk, still fails.
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].raw, expected[i].raw) << i;
            }
        }
    }
}

// Comparing whole strings fixes the key order and also how empty optional fields are written:
// error and timeout_secs stay in the payload as null, while approval_reason is left out
// altogether.
TEST(StreamEvents, PayloadsKeepEveryKeyInOrder) {
    EXPECT_EQ(
        cs::to_json(cs::ToolResultEvent{"r", "c", "read_file", true, "out", std::nullopt}).dump(),
        R"({"request_id":"r","call_id":"c","name":"read_file","success":true,"output":"out","error":null})");
    EXPECT_EQ(cs::to_json(cs::ToolRejectedEvent{"r", "c", "user_rejected", std::nullopt}).dump(),
              R"({"request_id":"r","call_id":"c","reason":"user_rejected","timeout_secs":null})");
    EXPECT_EQ(cs::to_json(cs::ToolRejectedEvent{"r", "c", "timeout", 60}).dump(),
              R"({"request_id":"r","call_id":"c","reason":"timeout","timeout_secs":60})");
    // The arguments travel as a string holding JSON, not as a nested object, so their quotes are
    // escaped once more. With no approval reason the key is absent.
    EXPECT_EQ(
        cs::to_json(cs::ToolCallEvent{"r", "c", "run_command", R"({"a":1})", true, std::nullopt}).dump(),
        R"({"request_id":"r","call_id":"c","name":"run_command","arguments":"{\"a\":1}","requires_approval":true})");
    EXPECT_EQ(cs::to_json(cs::ToolCallEvent{"r", "c", "run_command", "{}", true, "命中危险命令规则"}).dump(),
              R"({"request_id":"r","call_id":"c","name":"run_command","arguments":"{}","requires_approval":true,)"
              R"("approval_reason":"命中危险命令规则"})");
    EXPECT_EQ(cs::to_json(cs::ToolPendingEvent{"r", "c"}).dump(), R"({"request_id":"r","call_id":"c"})");
    EXPECT_EQ(cs::to_json(cs::StreamDoneEvent{"r"}).dump(), R"({"request_id":"r"})");
    EXPECT_EQ(cs::to_json(cs::StreamErrorEvent{"r", "保存会话失败: x"}).dump(),
              R"({"request_id":"r","error":"保存会话失败: x"})");
}

// A streamed piece is written straight to its payload text; the page and a collecting sink get
// exactly what the event's tree writes (bad bytes replaced, as on the tree's way out).
TEST(StreamEvents, ChunkPayloadTextIsTheTreeWritten) {
    // The samples cover quotes, a backslash and control bytes, a four-byte character, and broken
    // UTF-8: a byte that can never occur, then a lead byte followed by a plain "(" instead of its
    // continuation.
    const std::string texts[] = {"plain", "维萨洛 \"q\" \\ \n\t\x01\x7F", "\xF0\x9F\x98\x80",
                                 "bad \xFF\xC3("};
    for (const std::string& text : texts) {
        // With the library's default error handler dump() throws on the broken sample. The replace
        // handler writes a replacement character instead, and the direct writer has to match that.
        const std::string expected = cs::to_json(cs::StreamChunkEvent{"r\"1", text})
                                         .dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace);
        auto page = RecordingSink::install();
        cs::emit_stream_chunk("r\"1", text);
        // The overload without a sink goes to the installed page sink, the one with a sink goes
        // there; both must give the same text.
        cs::CollectingSink collected;
        cs::emit_stream_chunk(collected, "r\"1", text);
        auto events = page->events_named("chat-stream-chunk");
        ASSERT_EQ(events.size(), 1u) << text;
        EXPECT_EQ(events[0].raw, expected);
        ASSERT_EQ(collected.events().size(), 1u);
        EXPECT_EQ(collected.events()[0].payload, expected);
    }
}

// Classification looks at the error text alone. Letter case does not matter, as "TIMED OUT" shows,
// and an exceeded quota counts as retryable, while a bad key or an empty answer from the model
// does not.
TEST(TurnHelpers, RetryClassification) {
    struct Case {
        const char* error;
        bool retryable;
    };
    const Case cases[] = {
        {"HTTP 1500", true},         {"Too Many Requests", true},
        {"status 429", true},        {"503 Service Unavailable", true},
        {"request TIMED OUT", true}, {"monthly quota exceeded", true},
        {"Connection reset", true},  {"invalid api key", false},
        {"模型返回空内容", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cs::is_retryable_llm_error(c.error), c.retryable) << c.error;
}

TEST(TurnHelpers, MemoryQueryHint) {
    // The hint joins recent user messages, oldest first, and puts the current text last. Assistant
    // messages and the blank one add nothing, "User" counts as user despite its capital, and m1 is
    // too far back to be taken.
    std::vector<session::HistoryMessage> history{{"user", "m1"},      {"assistant", "a1"}, {"user", " m2 "},
                                                 {"assistant", "a2"}, {"User", "m3"},      {"user", "   "}};
    EXPECT_EQ(cs::build_memory_query_hint("t", history), "m2 m3 t");
    EXPECT_EQ(cs::build_memory_query_hint("  line one\n\tline\t\ttwo  ", {}), "line one line two");
    // The hint is cut to 280 characters, not bytes: the result here is 840 bytes long and no
    // character is split.
    EXPECT_EQ(cs::build_memory_query_hint(repeated("字", 400), {}), repeated("字", 280));
    EXPECT_EQ(cs::build_memory_query_hint("", {}), "");
}

TEST(TurnHelpers, SkillPlaceholderAndPruning) {
    EXPECT_EQ(cs::build_tool_context_placeholder("load_skill", R"({"skill":"pdf"})"),
              "[上下文已自动清理] 工具 load_skill "
              "加载的技能（pdf）全文已在上一轮消费。若需再次参考，请重新调用该工具。");
    // Text that is not JSON, a skill that is not a string, and JSON that is not an object all fall
    // back to the same name instead of failing.
    for (const char* args : {"not json", R"({"skill":3})", "[]"})
        EXPECT_NE(cs::build_tool_context_placeholder("load_skill", args).find("（unknown-skill）"),
                  std::string::npos);

    std::vector<llm::ChatMessage> messages{llm::ChatMessage::system("s"), llm::ChatMessage::user("u"),
                                           llm::ChatMessage{"tool", "skill text", std::nullopt, "c1"}};
    // Each entry is a placeholder and the index of the message it replaces. Index 2 is a tool
    // message and becomes "P"; index 1 is a user message and keeps its text; index 9 lies beyond
    // the three messages and is passed over. The list is emptied in all three cases, so no entry
    // is applied twice.
    std::vector<cs::TransientToolContext> pending{{"P", 2}, {"Q", 1}, {"R", 9}};
    cs::prune_transient_tool_context(messages, pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(messages[2].content, "P");
    EXPECT_EQ(messages[1].content, "u");
}

TEST(CommandSupport, ToolCallIdsPetIdsAndTextCache) {
    std::vector<llm::ToolCall> calls{{"", "a", "{}"}, {"a", "b", "{}"}, {"a", "c", "{}"}, {" ", "d", "{}"}};
    std::unordered_set<std::string> used;
    // Empty and blank ids are built from request id, round and the call's position counted from 1,
    // so the fourth call gets "-4". A repeated id gets a number instead, starting at 2.
    engine::normalize_tool_call_ids(calls, "r1", 2, used);
    EXPECT_EQ(calls[0].id, "r1-tool-2-1");
    EXPECT_EQ(calls[1].id, "a");
    EXPECT_EQ(calls[2].id, "a-2");
    EXPECT_EQ(calls[3].id, "r1-tool-2-4");
    std::vector<llm::ToolCall> later{{"a", "x", "{}"}};
    // The set of used ids is carried from round to round. "a" and "a-2" are taken since the round
    // before, so this call becomes "a-3" and ids stay unique over the whole turn.
    engine::normalize_tool_call_ids(later, "r1", 3, used);
    EXPECT_EQ(later[0].id, "a-3");

    // Outer dashes are cut, letters become lower case and the run of two blanks turns into one
    // underscore; the underscores already there stay.
    EXPECT_EQ(character::pets::sanitize_pet_agent_id("--__A  B__--"), "__a_b__");
    std::unordered_set<std::string> taken{"coder"};
    EXPECT_EQ(character::pets::unique_pet_agent_id("Coder", taken), "coder-2");

    auto path = testing_rig::home() / "note.md";
    auto missing = engine::read_cached_text_file(path);
    ASSERT_TRUE(missing.ok());
    // A missing file is a success without a value, not an error, so callers must check both the
    // result and the optional inside it.
    EXPECT_FALSE(missing->has_value());
    testing_rig::write_file(path, "one");
    EXPECT_EQ(engine::read_cached_text_file(path)->value_or(""), "one");
    // An edit made outside the program changes the file's time and is seen on the next read.
    std::this_thread::sleep_for(20ms);
    testing_rig::write_file(path, "two!");
    EXPECT_EQ(engine::read_cached_text_file(path)->value_or(""), "two!");
}

namespace {
// Each call starts a fresh detector, so counts and warnings do not carry over between sequences.
// The results line up with the rounds one to one.
std::vector<loop_detection::LoopCheckResult> track_all(
    const std::vector<std::vector<llm::ToolCall>>& rounds) {
    loop_detection::LoopDetector detector;
    std::vector<loop_detection::LoopCheckResult> out;
    for (const auto& r : rounds) out.push_back(detector.track(r));
    return out;
}
}  // namespace

TEST(LoopDetector, WarnsOnceAndStopsOnTheFifthRepeat) {
    using R = loop_detection::LoopCheckResult;
    std::vector<llm::ToolCall> a{{"1", "read_file", R"({"path":"a"})"}, {"2", "list_directory", "{}"}};
    std::vector<llm::ToolCall> a_reordered{a[1], a[0]};
    std::vector<llm::ToolCall> b{{"3", "read_file", R"({"path": "a"})"}};  // differs by one blank

    // The reordered round counts as the same one: it is the third occurrence and warns. The fourth
    // gives Ok because the warning was already spent, and the fifth stops.
    EXPECT_EQ(track_all({a, a, a_reordered, a, a}), (std::vector<R>{R::Ok, R::Ok, R::Warn, R::Ok, R::Stop}));
    // Repeats need not be adjacent: a comes in rounds 1, 3 and 5, so its third occurrence warns in
    // round 5, while b has only two.
    EXPECT_EQ(track_all({a, b, a, b, a}), (std::vector<R>{R::Ok, R::Ok, R::Ok, R::Ok, R::Warn}));

    // Four old occurrences leave the 20-round window; the fingerprint counts from one again and
    // earns no second warning.
    loop_detection::LoopDetector detector;
    for (int i = 0; i < 4; ++i) detector.track(a);
    // Twenty rounds with different names, n0 to n19, push out all four earlier ones without
    // repeating themselves. If the old ones still counted, the next a would be the fifth and stop.
    for (int i = 0; i < 20; ++i) detector.track({{"x", "n" + std::to_string(i), "{}"}});
    EXPECT_EQ(detector.track(a), R::Ok);
    EXPECT_EQ(detector.track(a), R::Ok);
    EXPECT_EQ(detector.track(a), R::Ok);  // third again: already warned
    EXPECT_EQ(loop_detection::round_fingerprint(a).size(), 32u);
}

// The registered value is also the owner of its entry: its receiver tells whether a stop was asked
// for, and destroying it releases the entry. The blocks below move it into a local to end a turn
// at a chosen point.
TEST(StreamCancellation, RegisterStopReplaceAndRelease) {
    auto first = engine::register_stream_cancellation("req-1");
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first->receiver.get());

    // The same id again stops the earlier turn; the later one owns the entry.
    auto second = engine::register_stream_cancellation("req-1");
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(first->receiver.get());
    EXPECT_FALSE(second->receiver.get());

    // The earlier turn's end leaves the later turn's entry in place, so it can still be stopped.
    { auto dropped = std::move(first).value(); }
    EXPECT_TRUE(engine::stream_cancellation_registered("req-1"));

    // The id is trimmed before the lookup, so the blanks around it do not keep the turn from being
    // found.
    auto reply = testing_rig::call("cancel_chat_assistant_stream", {{"requestId", "  req-1 "}});
    EXPECT_EQ(reply.body, R"({"ok":true,"data":null,"error":null})");
    EXPECT_TRUE(second->receiver.get());

    { auto dropped = std::move(second).value(); }
    EXPECT_FALSE(engine::stream_cancellation_registered("req-1"));
    // A new registration under a used id starts unstopped; the stop given to the earlier turn is
    // not inherited.
    auto fresh = engine::register_stream_cancellation("req-1");
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(fresh->receiver.get());
}

TEST(StreamCancellation, CommandAnswersAndStopNote) {
    // Cancelling an unknown id succeeds, so a stop that arrives after the turn has ended is no
    // error for the page. Only a blank id is refused.
    EXPECT_EQ(testing_rig::call("cancel_chat_assistant_stream", {{"requestId", "nope"}}).body,
              R"({"ok":true,"data":null,"error":null})");
    EXPECT_EQ(testing_rig::call("cancel_chat_assistant_stream", {{"requestId", "  "}}).body,
              R"({"ok":false,"data":null,"error":"request_id 不能为空"})");

    // Stopping a turn also drops the calls of that request that still wait for approval.
    ASSERT_TRUE(
        engine::register_pending_tool_approval("c1", "req-2", "run_command", R"({"command":"ls"})", {}).ok());
    ASSERT_TRUE(testing_rig::call("cancel_chat_assistant_stream", {{"requestId", "req-2"}}).ok());
    // The decision fails because the pending call went away with the cancelled request; a late
    // click cannot settle it any more.
    EXPECT_FALSE(engine::set_tool_approval("req-2", "c1", engine::ApprovalDecision::Reject,
                                           engine::ToolApprovalScope{})
                     .ok());

    auto sink = RecordingSink::install();
    // Each call sends two events, the note as a last chunk and then done, which makes four in all.
    // The mode only chooses the wording of the note.
    engine::emit_stream_cancelled("r", "agent");
    engine::emit_stream_cancelled("r", "chat");
    auto events = sink->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].payload["chunk"], "\n\n[已停止本次执行，后续步骤已取消]");
    EXPECT_EQ(events[1].name, "chat-stream-done");
    EXPECT_EQ(events[2].payload["chunk"], "\n\n[已停止本次回答]");
    EXPECT_EQ(events[3].raw, R"({"request_id":"r"})");
}

TEST(Clarification, ReadingAndFormatting) {
    // The unknown key "x" is ignored. Context comes first in italics, then the question behind an
    // icon chosen by type, then the options numbered from 1.
    auto full = clarification::read_clarification_request(
        R"({"question":"Q","clarification_type":"suggestion","context":"C","options":["A","B"],"x":1})");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(clarification::format_clarification_message(*full), "*C*\n\n💡 Q\n\n1. A\n2. B");

    auto bare =
        clarification::read_clarification_request(R"({"question":"Q","clarification_type":"missing_info"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->context);
    EXPECT_EQ(clarification::format_clarification_message(*bare), "❓ Q");
    // question carries the formatted text and question_text the bare one. Missing context and
    // options are written as null, so the keys are present either way.
    EXPECT_EQ(
        clarification::clarification_event_json("r", "c", *bare).dump(),
        R"({"request_id":"r","call_id":"c","question":"❓ Q","question_text":"Q","clarification_type":"missing_info","context":null,"options":null})");
    auto full_event = clarification::clarification_event_json("r", "c", *full);
    EXPECT_EQ(full_event["question"], "*C*\n\n💡 Q\n\n1. A\n2. B");
    EXPECT_EQ(full_event["question_text"], "Q");
    EXPECT_EQ(full_event["context"], "C");

    // An unlisted type gets the question mark icon. An empty options list is not the same as none:
    // it still adds a line break at the end, which disappears once options is reset below.
    clarification::ClarificationRequest other{"Q", "whatever", std::nullopt, std::vector<std::string>{}};
    EXPECT_EQ(clarification::format_clarification_message(other), "❓ Q\n");
    other.clarification_type = "risk_confirmation";
    other.options.reset();
    EXPECT_EQ(clarification::format_clarification_message(other), "\xE2\x9A\xA0\xEF\xB8\x8F Q");

    // The question is required and must be a string; a number is refused, not converted.
    EXPECT_FALSE(clarification::read_clarification_request(R"({"clarification_type":"x"})").ok());
    EXPECT_FALSE(
        clarification::read_clarification_request(R"({"question":1,"clarification_type":"x"})").ok());
}

TEST(Clarification, CommandsAndRegistries) {
    struct Case {
        const char* cmd;
        app::Json args;
        const char* error;
    };
    // The first three cases each leave one field blank. The last two are well formed and fail only
    // because nothing is waiting under that key, with a message of its own for each command.
    const Case cases[] = {
        {"respond_to_clarification",
         {{"requestId", " "}, {"callId", "c"}, {"response", "x"}},
         "request_id 不能为空"},
        {"respond_to_clarification",
         {{"requestId", "r"}, {"callId", ""}, {"response", "x"}},
         "call_id 不能为空"},
        {"respond_to_clarification",
         {{"requestId", "r"}, {"callId", "c"}, {"response", "  "}},
         "回复内容不能为空"},
        {"respond_to_clarification",
         {{"requestId", "r"}, {"callId", "c"}, {"response", "x"}},
         "未找到对应的澄清请求"},
        {"respond_to_pet_clarification",
         {{"requestId", "r"}, {"callId", "c"}, {"response", "x"}},
         "未找到对应的宠物澄清请求"},
    };
    for (const Case& c : cases) {
        auto reply = testing_rig::call(c.cmd, c.args);
        EXPECT_FALSE(reply.ok()) << c.cmd;
        EXPECT_EQ(reply.error(), c.error) << c.args.dump();
    }

    const std::string key = clarification::clarification_key("r", "c");
    EXPECT_EQ(key, "r:c");
    clarification::register_clarification(key);
    // Taking before an answer has come returns nothing but leaves the question registered, so a
    // caller can ask repeatedly.
    EXPECT_FALSE(clarification::take_response(key));  // still waiting
    EXPECT_TRUE(testing_rig::call("respond_to_clarification",
                                  {{"requestId", "r"}, {"callId", "c"}, {"response", " first "}})
                    .ok());
    EXPECT_TRUE(testing_rig::call("respond_to_clarification",
                                  {{"requestId", " r "}, {"callId", "c"}, {"response", " second "}})
                    .ok());
    // Both replies were accepted, and the later one replaced the earlier, trimmed of its blanks.
    // Taking it also removes the entry, which is why the next take finds nothing and the late
    // reply is refused.
    EXPECT_EQ(clarification::take_response(key), "second");
    EXPECT_FALSE(clarification::take_response(key));
    EXPECT_EQ(testing_rig::call("respond_to_clarification",
                                {{"requestId", "r"}, {"callId", "c"}, {"response", "late"}})
                  .error(),
              "未找到对应的澄清请求");

    // A pet question is reachable only through the pet command.
    const std::string pet_key = clarification::pet_clarification_key("r", "c");
    // The prefix keeps the key apart from an ordinary question with the same request and call id.
    EXPECT_EQ(pet_key, "pet:r:c");
    clarification::register_pet_clarification(pet_key);
    EXPECT_FALSE(testing_rig::call("respond_to_clarification",
                                   {{"requestId", "r"}, {"callId", "c"}, {"response", "x"}})
                     .ok());
    EXPECT_TRUE(testing_rig::call("respond_to_pet_clarification",
                                  {{"requestId", "r"}, {"callId", "c"}, {"response", "x"}})
                    .ok());
    EXPECT_EQ(clarification::take_pet_response(pet_key), "x");
    clarification::register_clarification(key);
    clarification::cleanup_key(key);
    // Cleanup withdraws the question registered just before, so a reply is refused although nobody
    // ever took an answer.
    EXPECT_FALSE(clarification::submit_clarification_response("r", "c", "x").ok());
}

TEST(PlanMode, SummaryEventAndReaderErrors) {
    // The pending item shows up only in the total, which gives 3, 1 and 1. The extra key in the
    // third item does no harm.
    auto ok = plan_mode::write_todos_outcome(
        R"({"todos":[{"id":"1","content":"a","status":"completed"},{"id":"2","content":"b","status":"in_progress"},{"id":"3","content":"c","status":"pending","extra":true}]})");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, "任务列表已更新：共 3 项，进行中 1 项，已完成 1 项");
    EXPECT_EQ(*plan_mode::write_todos_outcome(R"({"todos":[]})"),
              "任务列表已更新：共 0 项，进行中 0 项，已完成 0 项");
    // The status is matched exactly. "Completed" and " completed" are accepted by the reader but
    // count only towards the total.
    EXPECT_EQ(
        *plan_mode::write_todos_outcome(
            R"({"todos":[{"id":"1","content":"a","status":"Completed"},{"id":"2","content":"b","status":" completed"}]})"),
        "任务列表已更新：共 2 项，进行中 0 项，已完成 0 项");

    // A numeric id, a missing list, text that is not JSON and a missing content field are all
    // refused as a whole; no summary is made from part of a list.
    for (const char* bad : {R"({"todos":[{"id":1,"content":"a","status":"pending"}]})", R"({})", "nope",
                            R"({"todos":[{"id":"1","status":"pending"}]})"}) {
        auto r = plan_mode::write_todos_outcome(bad);
        ASSERT_FALSE(r.ok()) << bad;
        // rfind with position 0 can match only at the start, so this tests for the prefix; the
        // size check after it makes sure the parser's own detail follows.
        EXPECT_EQ(r.error().rfind("解析 todos 参数失败: ", 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), std::string("解析 todos 参数失败: ").size());
    }

    auto params =
        plan_mode::read_write_todos_params(R"({"todos":[{"id":"1","content":"a","status":"pending"}]})");
    ASSERT_TRUE(params.ok());
    EXPECT_EQ(plan_mode::todos_update_event_json("r", params->todos).dump(),
              R"({"request_id":"r","todos":[{"id":"1","content":"a","status":"pending"}]})");
}
