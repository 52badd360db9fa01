// Streamed completions against the loopback provider: the shared frame (cancellation, idle limit,
// framing) and what each protocol makes of its events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/provider_fake.hpp"
#include "llm/llm.hpp"

namespace {

using namespace std::chrono_literals;
using config::types::ApiProtocol;
using fakes::Chunk;
using fakes::ProviderFake;
using fakes::Response;
using llm::ChatMessage;
using llm::ToolCall;
using nlohmann::json;
namespace an = fakes::anthropic_sse;
namespace oa = fakes::openai_sse;
namespace gm = fakes::gemini_sse;

// The default conversation of Call, one user turn. The Gemini tests also reuse its first message
// as the opening turn of longer conversations, so changing the text changes the request bodies
// compared as exact strings.
const std::vector<ChatMessage> kQuestion = {ChatMessage::user("hi")};

// What one run gives. The result starts as an error, so an Outcome that no call has filled reads
// as a failure and not as an empty success.
struct Outcome {
    util::Result<llm::StreamResult> result = util::err("not run");
    // The pieces in the order the callback got them, kept apart from result so that a test can
    // check what was handed out even when the call ends in an error.
    std::vector<std::string> pieces;
    std::chrono::milliseconds took{0};
};

// The tests fill this with braces by position (protocol, base, then sometimes messages) and set
// tools and idle by name afterwards, so the order of the first three fields matters.
struct Call {
    ApiProtocol protocol;
    std::string base;
    std::vector<ChatMessage> messages = kQuestion;
    llm::ToolDefinitions tools = std::nullopt;
    std::chrono::milliseconds idle = llm::kStreamIdleTimeout;
    std::string key = "k1";

    // Changes nothing in the Call, so a test can run the same one again after editing its messages
    // or tools. The default receiver stands for a call that nobody cancels.
    Outcome run(const llm::CancelReceiver& cancel = llm::CancelReceiver()) const {
        Outcome r;
        // The model "m1" is the one in the expected bodies and in the Gemini path. The empty
        // braces are the extra request headers, which the StreamEntry test fills.
        llm::ResolvedEndpoint endpoint{base, key, "m1", {}, protocol, 0};
        auto start = std::chrono::steady_clock::now();
        // The callback writes into the local Outcome by reference while the call is running; its
        // time is taken on a steady clock around the whole call, connecting included.
        r.result = llm::call_llm_stream(
            endpoint, messages, [&](const std::string& piece) { r.pieces.push_back(piece); }, cancel, tools,
            llm::StreamOptions{idle});
        r.took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return r;
    }
};

// Gives "<success>" for a call that went through, so comparing with an expected error fails with a
// readable text and error() is not asked of a success.
std::string error_of(const Outcome& r) {
    return r.result.ok() ? "<success>" : r.result.error();
}

// ---- Anthropic -----------------------------------------------------------------------------

TEST(AnthropicStream, TextAndUsageWithTheConnectionHeldOpen) {
    ProviderFake fake;
    // Text after message_stop must not show up in the answer. The output count is 1 in
    // message_start and 12 in message_delta, and the result below is 12: the later count replaces
    // the first, they are not added.
    Response r = fakes::sse_split(an::message_start(25, 1) + an::text(0, "Hel") + an::text(0, "lo") +
                                      an::message_delta(12) + an::message_stop() + an::text(0, " never"),
                                  {});
    // With the connection held open, the end of the body cannot end the call; message_stop has to.
    r.hold_open = true;
    fake.answer(r);
    Outcome run = Call{ApiProtocol::Anthropic, fake.base_url()}.run();
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    EXPECT_EQ(run.result->content, "Hello");
    EXPECT_EQ(run.result->prompt_tokens, 25u);
    EXPECT_EQ(run.result->completion_tokens, 12u);
    EXPECT_TRUE(run.result->tool_calls.empty());
    EXPECT_EQ(run.pieces, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_LT(run.took, 2s);  // did not wait for the fake to close
    auto req = fake.only_request();
    EXPECT_EQ(req.target, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "k1");
    // Compared as exact text, which works because nlohmann::json writes object keys in sorted
    // order. With neither a system message nor tools given, neither key may appear.
    EXPECT_EQ(
        req.body,
        R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":true})");
}

TEST(AnthropicStream, RequestCarriesSystemAndToolsOnlyWhenGiven) {
    // The single answer set here serves both runs below; the two bodies are then told apart by
    // their order in requests().
    ProviderFake fake;
    fake.answer(fakes::sse_split(an::text(0, "x") + an::message_stop()));
    Call c{ApiProtocol::Anthropic, fake.base_url(), {ChatMessage::system(" S "), kQuestion[0]}};
    // An empty list counts like no list at all: the first request must have no "tools" key. The
    // second run passes one tool, which must arrive unchanged.
    c.tools = std::vector<json>{};
    ASSERT_TRUE(c.run().result.ok());
    c.tools = std::vector<json>{{{"name", "t"}, {"description", "d"}, {"input_schema", json::object()}}};
    ASSERT_TRUE(c.run().result.ok());
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    json first = json::parse(reqs[0].body), second = json::parse(reqs[1].body);
    EXPECT_EQ(first["system"], "S");
    EXPECT_FALSE(first.contains("tools"));
    EXPECT_EQ(second["tools"].dump(), R"([{"description":"d","input_schema":{},"name":"t"}])");
}

// The streamed request is the one-shot request with "stream": true, byte for byte: system text
// trimmed, tool calls as "tool_use" blocks, their results gathered into one user turn.
TEST(AnthropicStream, RequestBodyIsTheOneShotBodyStreamed) {
    const std::vector<ChatMessage> conversation = {
        ChatMessage::system(" 规则 "), ChatMessage::user("读 a.txt"),
        ChatMessage::assistant_with_tool_calls("好的", {ToolCall{"tu_1", "read_file", R"({"path":"a.txt"})"}}),
        ChatMessage{"tool", "内容 \"x\"", std::nullopt, std::string("tu_1")}};
    // The messages part that both bodies share. The system text is missing from it because it
    // moves to the "system" key, the call's argument string becomes a JSON object under "input",
    // and the "tool" message becomes a "user" turn whose tool_use_id is the call's id.
    const std::string turns =
        R"([{"content":"读 a.txt","role":"user"},{"content":[{"text":"好的","type":"text"},)"
        R"({"id":"tu_1","input":{"path":"a.txt"},"name":"read_file","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"内容 \"x\"","tool_use_id":"tu_1","type":"tool_result"}],"role":"user"}])";
    ProviderFake fake;
    // Two answers in the order of the two calls: an event stream for the streamed call, then a
    // plain JSON body for the one-shot call. Swapping the calls would give each the wrong kind of
    // body.
    fake.answer(fakes::sse_split(an::text(0, "x") + an::message_stop()));
    fake.answer(Response::json(R"({"content":[{"type":"text","text":"x"}]})"));
    Call c{ApiProtocol::Anthropic, fake.base_url(), conversation};
    ASSERT_TRUE(c.run().result.ok());
    llm::ResolvedEndpoint endpoint{fake.base_url(), "k1", "m1", {}, ApiProtocol::Anthropic, 0};
    ASSERT_TRUE(llm::call_llm(endpoint, conversation).ok());
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // In sorted key order "stream" falls between "model" and "system", so the two expected strings
    // differ in that one member and nowhere else.
    EXPECT_EQ(reqs[0].body, R"({"max_tokens":8192,"messages":)" + turns + R"(,"model":"m1","stream":true,"system":"规则"})");
    EXPECT_EQ(reqs[1].body, R"({"max_tokens":8192,"messages":)" + turns + R"(,"model":"m1","system":"规则"})");
}

TEST(AnthropicStream, ToolUseAssembly) {
    // Finished calls come out in the order their blocks stop, not by index: starts 1, 2 with stops
    // 2, 1 give b, then a. Blocks still open at message_stop are finished in index order instead.
    // In the first case the fragments {"pa and th":"a"} join to {"path":"a"}, and the start's
    // empty input is not used.
    struct Case {
        const char* name;
        std::string events;
        std::vector<ToolCall> calls;
    } cases[] = {
        {"fragments joined, id and name trimmed",
         an::tool_start(1, "  t1 ", " read_file ", json::object()) + an::input_fragment(1, "{\"pa") +
             an::input_fragment(1, "th\":\"a\"}") + an::block_stop(1) + an::message_stop(),
         {{"t1", "read_file", "{\"path\":\"a\"}"}}},
        {"no fragments: the start input",
         an::tool_start(1, "t1", "n", json::object()) + an::block_stop(1),
         {{"t1", "n", "{}"}}},
        {"null start input", an::tool_start(0, "t", "n", nullptr) + an::block_stop(0), {{"t", "n", "{}"}}},
        {"start input with content",
         an::tool_start(0, "t", "n", {{"b", 1}, {"a", 2}}) + an::block_stop(0),
         {{"t", "n", "{\"a\":2,\"b\":1}"}}},
        {"invalid fragments passed on trimmed",
         an::tool_start(0, "t", "n", {}) + an::input_fragment(0, "  {bad ") + an::block_stop(0),
         {{"t", "n", "{bad"}}},
        {"stopped 2 then 1",
         an::tool_start(1, "a", "x", {}) + an::tool_start(2, "b", "y", {}) + an::block_stop(2) +
             an::block_stop(1),
         {{"b", "y", "{}"}, {"a", "x", "{}"}}},
        {"never stopped: finished at message_stop by index",
         an::tool_start(2, "b", "y", {}) + an::tool_start(1, "a", "x", {}) + an::message_stop(),
         {{"a", "x", "{}"}, {"b", "y", "{}"}}},
        {"fragment without start", an::input_fragment(3, "{}") + an::block_stop(3), {{"", "", "{}"}}},
        {"events without a usable index change nothing",
         an::text(0, "t") +
             fakes::sse_data(
                 R"({"type":"content_block_start","index":-1,"content_block":{"type":"tool_use","id":"z","name":"z"}})") +
             fakes::sse_data(
                 R"({"type":"content_block_start","index":1.5,"content_block":{"type":"tool_use","id":"z","name":"z"}})") +
             fakes::sse_data(R"({"type":"content_block_stop"})"),
         {}},
    };
    // Several cases end after block_stop without message_stop and still succeed, as the body ends
    // between events. The last case carries a text event because its three events with a bad or
    // absent index yield no call, and an answer with neither text nor calls is an error.
    for (const auto& c : cases) {
        ProviderFake fake;
        fake.answer(fakes::sse_split(c.events));
        Outcome run = Call{ApiProtocol::Anthropic, fake.base_url()}.run();
        ASSERT_TRUE(run.result.ok()) << c.name << ": " << error_of(run);
        EXPECT_EQ(run.result->tool_calls, c.calls) << c.name;
    }
}

TEST(AnthropicStream, FramingAcrossChunks) {
    std::string zhong = "\xE4\xB8\xAD";
    std::string first = an::text(0, zhong);
    // One byte past the start of a three-byte character, so the first chunk ends with its lead
    // byte and the next one opens with the other two.
    std::size_t split = first.find(zhong) + 1;  // inside the character
    std::string crlf = fakes::sse_json(json{
        {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "文"}}}});
    // Just the first line break becomes CRLF, so one stream mixes both kinds of line end.
    crlf.replace(crlf.find("\n"), 1, "\r\n");
    std::string stream =
        first + crlf + ": keep-alive\n" +
        "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
        "\"X\"}}\n\n" +
        "data: not json\n\n" +
        "data: "
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Z\"}}";
    ProviderFake fake;
    // The second cut falls three bytes into the CRLF event, so a line start is split across chunks
    // as well as a character.
    fake.answer(fakes::sse_split(stream, {split, first.size() + 3}, 20ms));
    Outcome run = Call{ApiProtocol::Anthropic, fake.base_url()}.run();
    // "data:" without the blank is a data line too; the unparsable one and the unfinished last
    // line count for nothing. A body that ends inside that line, before message_stop, was cut.
    EXPECT_EQ(error_of(run), "回复可能不完整（连接中断）");
    // What was handed out before the cut stays with the caller although the call fails. "Z" is
    // absent because its line has no line end.
    EXPECT_EQ(run.pieces, (std::vector<std::string>{zhong, "文", "X"}));
}

TEST(AnthropicStream, EmptyAnswersAndErrors) {
    ProviderFake fake;
    // Pings and an empty text are valid events but add no content, so the call ends with the
    // empty-answer error, and the callback must not run for the empty piece.
    fake.answer(fakes::sse_split(an::ping() + an::ping() + an::text(0, "")));
    Outcome pings = Call{ApiProtocol::Anthropic, fake.base_url()}.run();
    EXPECT_EQ(error_of(pings), "Anthropic 流式返回了空内容");
    EXPECT_TRUE(pings.pieces.empty());

    ProviderFake busy;
    // A status other than success turns the body into part of the error text instead of being read
    // as events.
    busy.answer(Response::text("busy", 429));
    EXPECT_EQ(error_of(Call{ApiProtocol::Anthropic, busy.base_url()}.run()),
              "Anthropic API 返回错误 (429 Too Many Requests): busy");

    // An error event after some text is a failure, not a shortened answer.
    ProviderFake broken;
    broken.answer(fakes::sse_split(
        an::text(0, "partial") +
        fakes::sse_data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
        an::text(0, " more")));
    EXPECT_EQ(error_of(Call{ApiProtocol::Anthropic, broken.base_url()}.run()),
              "Anthropic 流式响应返回错误: Overloaded");

    // The system message is not a turn of the conversation, so with nothing else in the list there
    // are no turns to send and the call is refused.
    EXPECT_EQ(error_of(Call{ApiProtocol::Anthropic, fake.base_url(), {ChatMessage::system("s")}}.run()),
              "对话消息不能为空");
    std::string closed = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    // rfind with position 0 tests for a prefix. The rest of the text comes from the failed
    // connection and can differ between systems, so it is not compared.
    EXPECT_EQ(error_of(Call{ApiProtocol::Anthropic, closed}.run()).rfind("请求 Anthropic API 失败: ", 0), 0u);
}

// ---- the frame: cancellation and the idle limit ------------------------------------------

TEST(StreamFrame, WatchAlreadySetSendsNothing) {
    ProviderFake fake;
    fake.answer(fakes::sse_split(an::text(0, "x")));
    // The value is already set before anyone subscribes, so the call has to look at the current
    // value at its start and not wait for a change.
    llm::CancelSender sender(true);
    for (ApiProtocol p :
         {ApiProtocol::Anthropic, ApiProtocol::OpenAI, ApiProtocol::OpenAIResponse, ApiProtocol::Gemini}) {
        Outcome run = Call{p, fake.base_url()}.run(sender.subscribe());
        EXPECT_EQ(error_of(run), "__VEXALO_STREAM_CANCELLED__");
    }
    // Leaves time for a connection that is still on its way to reach the fake; counting at once
    // could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.connection_count(), 0u);
}

TEST(StreamFrame, CancelWhileHeadersAreWithheldOrTheStreamIsSilent) {
    // Two places where a call can be stuck: waiting for the headers, and waiting for more body
    // after a first event. Both waits last 10 s, so a call that ends within the limit below was
    // ended by the cancellation.
    Response withheld = fakes::sse_split(an::text(0, "x"));
    withheld.delay_before_headers = 10s;
    Response silent = fakes::sse_split(an::text(0, "x"));
    silent.chunks.push_back({an::text(0, "late"), 10s});
    for (ApiProtocol p :
         {ApiProtocol::Anthropic, ApiProtocol::OpenAI, ApiProtocol::OpenAIResponse, ApiProtocol::Gemini}) {
        for (const Response& r : {withheld, silent}) {
            ProviderFake fake;
            fake.answer(r);
            llm::CancelSender sender;
            std::thread setter([&] {
                // Waiting for the request makes the cancellation hit a call under way; set
                // earlier, it could be seen before sending, which the test above covers. The
                // further 300 ms let the call settle into its wait.
                fake.server().wait_for_requests(1);
                std::this_thread::sleep_for(300ms);
                sender.set(true);
            });
            Outcome run = Call{p, fake.base_url()}.run(sender.subscribe());
            // Joined before the checks and before the scope ends, because the thread uses fake and
            // sender by reference and destroying a joinable std::thread terminates the program.
            setter.join();
            EXPECT_EQ(error_of(run), "__VEXALO_STREAM_CANCELLED__");
            EXPECT_LT(run.took, 1300ms);  // 300 ms before the set, then under a second
        }
    }
}

TEST(StreamFrame, WatchWithoutWriterRunsToTheEnd) {
    ProviderFake fake;
    fake.answer(fakes::sse_split(an::text(0, "a") + an::text(0, "b"), {10}, 50ms));
    llm::CancelReceiver orphan;
    {
        // The sender dies at the end of this block without ever setting the value. The call must
        // read that as "nobody will cancel" and not as a cancellation.
        llm::CancelSender sender;
        orphan = sender.subscribe();
    }
    EXPECT_TRUE(orphan.writer_closed());
    Outcome run = Call{ApiProtocol::Anthropic, fake.base_url()}.run(orphan);
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    EXPECT_EQ(run.result->content, "ab");
}

TEST(StreamFrame, IdleLimitEndsASilentStreamAndKeepAlivesResetIt) {
    for (ApiProtocol p : {ApiProtocol::Anthropic, ApiProtocol::OpenAI, ApiProtocol::Gemini}) {
        ProviderFake silent;
        // One body with a text event in the shape of each of the three protocols, so the same
        // response serves each pass of the loop. Text that has already arrived does not save the
        // call from the timeout.
        Response r = fakes::sse_split(an::text(0, "some") + oa::text("some") + gm::text("some"));
        // An empty chunk due after 5 s keeps the body open and silent well past the 1 s limit. The
        // upper bound of 2.5 s below shows that the limit ended the call and not the end of the
        // body.
        r.chunks.push_back({"", 5s});
        silent.answer(r);
        Call c{p, silent.base_url()};
        c.idle = 1s;
        Outcome run = c.run();
        std::string label = p == ApiProtocol::Anthropic ? "Anthropic"
                            : p == ApiProtocol::OpenAI  ? "OpenAI"
                                                        : "Gemini";
        EXPECT_EQ(error_of(run), label + " 流式响应超时（1秒内无数据）");
        EXPECT_GE(run.took, 1s);
        EXPECT_LT(run.took, 2500ms);
    }
    ProviderFake pinging;
    std::vector<Chunk> chunks;
    // Each gap of 400 ms is below the 1 s limit, while the whole stream takes longer than 2 s. The
    // pings are comment lines that make no event, so it is arriving data that restarts the limit,
    // not events.
    for (int i = 0; i < 5; ++i) chunks.push_back({": ping\n", 400ms});
    chunks.push_back({an::text(0, "alive") + an::message_stop(), 400ms});
    pinging.answer(Response::sse(chunks));
    Call c{ApiProtocol::Anthropic, pinging.base_url()};
    c.idle = 1s;
    Outcome run = c.run();
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    EXPECT_EQ(run.result->content, "alive");
    EXPECT_GE(run.took, 2s);
}

// A round that ends early keeps in the caller's text what was handed out, not the start of an
// event whose end never came, however far into its text the body went.
TEST(StreamFrame, AnEarlyEndKeepsOnlyTheTextHandedOut) {
    // The three cuts below leave the event just before its text, after "unfinished text ", and in
    // the middle of the word "ends".
    const std::string unfinished = oa::text("unfinished text that never ends");
    for (std::size_t cut :
         {unfinished.find("unfinished"), unfinished.find("that"), unfinished.find("ends") + 2}) {
        ProviderFake fake;
        Response r = fakes::sse_split(oa::text("Hel") + oa::text("lo") + unfinished.substr(0, cut));
        // Keeps the connection open after the cut, so the round ends by the idle limit and not by
        // the end of the body, which would give a different error.
        r.chunks.push_back({"", 5s});
        fake.answer(r);
        std::string text;
        std::vector<std::string> pieces;
        llm::StreamOptions options{1s};
        // The caller's own string, which has to outlive the call. Call::run does not set this
        // option, so the test calls call_llm_stream directly.
        options.text = &text;
        auto result = llm::call_llm_stream(
            {fake.base_url(), "k1", "m1", {}, ApiProtocol::OpenAI, 0}, kQuestion,
            [&](const std::string& piece) { pieces.push_back(piece); }, llm::CancelReceiver(), std::nullopt,
            options);
        EXPECT_EQ(result.ok() ? "<success>" : result.error(), "OpenAI 流式响应超时（1秒内无数据）");
        // Whatever the reader put into this string for the unfinished event must be gone again
        // when the call returns.
        EXPECT_EQ(text, "Hello") << cut;
        EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
    }
}

// The production limit, in real time: about three minutes, so it runs only when asked for
// (VEXALO_SLOW_TESTS=1, registered as the ctest entry llm.slow.real_idle_limit).
TEST(StreamFrame, RealIdleLimitOfThreeMinutes) {
    // Just the presence of the variable is checked, so any value switches the test on, even "0".
    if (!std::getenv("VEXALO_SLOW_TESTS")) GTEST_SKIP() << "set VEXALO_SLOW_TESTS=1 for the 180 s check";
    ProviderFake fake;
    Response r = fakes::sse_split(an::message_start(1, 1));
    // The silence of 200 s is longer than the limit, so ending before 185 s shows that the limit
    // did it. The Call keeps its default idle time, which is the value under test.
    r.chunks.push_back({"", 200s});
    fake.answer(r);
    Outcome run = Call{ApiProtocol::Anthropic, fake.base_url()}.run();
    EXPECT_EQ(error_of(run), "Anthropic 流式响应超时（180秒内无数据）");
    EXPECT_GE(run.took, 180s);
    EXPECT_LT(run.took, 185s);
}

// ---- OpenAI chat completions ------------------------------------------------------------

TEST(OpenAiStream, TextUsageAndDone) {
    ProviderFake fake;
    fake.answer(fakes::sse_split(oa::text("Hel") + oa::text("lo") + oa::usage(7, 2) + oa::kDone +
                                 oa::text(" after")));
    // The base URL gets a trailing slash here, and the target checked below still has a single
    // slash before "chat".
    Outcome run = Call{ApiProtocol::OpenAI, fake.base_url() + "/"}.run();
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    EXPECT_EQ(run.result->content, "Hello");
    EXPECT_EQ(run.result->prompt_tokens, 7u);
    EXPECT_EQ(run.result->completion_tokens, 2u);
    EXPECT_EQ(run.pieces, (std::vector<std::string>{"Hel", "lo"}));
    auto req = fake.only_request();
    EXPECT_EQ(req.target, "/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer k1");
    EXPECT_EQ(req.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":true,)"
                        R"("stream_options":{"include_usage":true}})");

    ProviderFake with_tools;
    // No [DONE] follows, yet the call succeeds: a body that ends after a complete event counts as
    // whole.
    with_tools.answer(fakes::sse_split(oa::text("x")));
    Call c{ApiProtocol::OpenAI, with_tools.base_url()};
    c.tools = std::vector<json>{{{"type", "function"}, {"function", {{"name", "f"}}}}};
    ASSERT_TRUE(c.run().result.ok());
    EXPECT_EQ(json::parse(with_tools.only_request().body)["tools"].dump(),
              R"([{"function":{"name":"f"},"type":"function"}])");
}

TEST(OpenAiStream, ToolCallFragments) {
    ProviderFake fake;
    // Index 1 arrives before index 0, but the calls come out by index. The third fragment has
    // neither id nor name and extends index 0, so {"q" and :1} give {"q":1}.
    fake.answer(fakes::sse_split(oa::tool_fragment(1, "b", "y", "{}") +
                                 oa::tool_fragment(0, "a", "x", "{\"q\"") +
                                 oa::tool_fragment(0, std::nullopt, std::nullopt, ":1}") + oa::kDone));
    Outcome run = Call{ApiProtocol::OpenAI, fake.base_url()}.run();
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    // Tool calls alone make a valid answer: empty content is no error here. Without a usage event
    // the counts stay unset and are not reported as 0.
    EXPECT_EQ(run.result->content, "");
    EXPECT_EQ(run.result->tool_calls, (std::vector<ToolCall>{{"a", "x", "{\"q\":1}"}, {"b", "y", "{}"}}));
    EXPECT_FALSE(run.result->prompt_tokens.has_value());
}

TEST(OpenAiStream, MergeRules) {
    llm::OpenAiToolCallAccumulator acc;
    // All four deltas land in one call, with the index absent, negative or 0. The arguments grow
    // from {"a" over : and 1} to {"a":1}, and the empty last fragment adds nothing. A later id
    // replaces an earlier one, so "second" wins, while deltas without a name or id leave the
    // values already there.
    for (const char* f : {R"({"function":{"name":"n","arguments":"{\"a\""}})",
                          R"({"id":"first","function":{"arguments":":"}})",
                          R"({"index":-2,"id":"second","function":{"arguments":"1}"}})",
                          R"({"index":0,"type":"x","function":{"arguments":""}})"})
        llm::merge_openai_tool_call_delta(acc, json::parse(f));
    EXPECT_EQ(llm::finalize_openai_tool_calls(acc), (std::vector<ToolCall>{{"second", "n", "{\"a\":1}"}}));
}

TEST(OpenAiStream, UsageAlternativesAndOddStreams) {
    ProviderFake fake;
    // The usage event has an empty choices list and the names input_tokens and output_tokens; both
    // must still be read into the prompt and completion counts.
    fake.answer(fakes::sse_split(
        oa::text("  ") + fakes::sse_data(R"({"choices":[],"usage":{"input_tokens":4,"output_tokens":5}})")));
    Outcome run = Call{ApiProtocol::OpenAI, fake.base_url()}.run();
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    EXPECT_EQ(run.result->content, "  ");  // white space counts as content
    EXPECT_EQ(run.result->prompt_tokens, 4u);
    EXPECT_EQ(run.result->completion_tokens, 5u);

    ProviderFake plain;
    // A service that ignores "stream" and sends plain JSON has no data lines, so its answer reads
    // as empty although the body holds a text.
    plain.answer(Response::json(R"({"choices":[{"message":{"content":"OK"}}]})"));
    EXPECT_EQ(error_of(Call{ApiProtocol::OpenAI, plain.base_url()}.run()), "OpenAI 流式返回了空内容");

    ProviderFake broken;
    broken.answer(
        fakes::sse_split(oa::text("part") + fakes::sse_data(R"({"error":{"message":"upstream died"}})")));
    EXPECT_EQ(error_of(Call{ApiProtocol::OpenAI, broken.base_url()}.run()),
              "OpenAI 流式响应返回错误: upstream died");

    EXPECT_EQ(error_of(Call{ApiProtocol::OpenAI, ""}.run()).rfind("请求 OpenAI API 失败: ", 0), 0u);
}

// A body that ends inside a line of an event, with no finish reason and no [DONE] before, was cut:
// the call fails with the note, the text so far having been handed out. One that ends between
// events or after a whole line (some gateways never send the last blank line), or whose end mark
// came, is whole.
TEST(OpenAiStream, ABodyEndingInsideAnEventBeforeTheEndMarkWasCut) {
    // Has no line end of its own; the case that uses it adds the blank line, so that the finish
    // reason is a complete event before the broken one begins.
    const std::string finish = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
    struct Case {
        const char* name;
        // What follows one complete text event, right up to the end of the body.
        std::string tail;
        bool cut;
    } cases[] = {
        {"inside a data line", R"(data: {"choices":[{"index":0,"delta":{"content":"被)", true},
        {"after a data line, before its blank", "data: {\"choices\":[]}\n", false},
        {"between events", "", false},
        {"after [DONE] without its blank", "data: [DONE]\n", false},
        {"after the finish reason, inside a last event", finish + "\n\ndata: {\"cho", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderFake fake;
        fake.answer(fakes::sse_split(oa::text("部分") + c.tail));
        Outcome run = Call{ApiProtocol::OpenAI, fake.base_url()}.run();
        // The same in each case, cut or not: the tail may decide between success and error but
        // adds no piece.
        EXPECT_EQ(run.pieces, (std::vector<std::string>{"部分"}));
        if (c.cut) {
            EXPECT_EQ(error_of(run), "回复可能不完整（连接中断）");
        } else {
            ASSERT_TRUE(run.result.ok()) << error_of(run);
            EXPECT_EQ(run.result->content, "部分");
        }
    }
}

// ---- OpenAI Responses through the streamed entry -----------------------------------------

TEST(ResponsesStream, OneCallbackWithTheWholeAnswer) {
    ProviderFake fake;
    // A plain JSON answer, not an event stream. Its two text parts, "O" and "K", must reach the
    // callback joined as the one piece "OK".
    fake.answer(Response::json(
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"O"},{"type":"output_text","text":"K"}]}],"model":"m","usage":{"input_tokens":3,"output_tokens":1}})"));
    Call c{ApiProtocol::OpenAIResponse, fake.base_url()};
    // Tools are given here to show that they are left out of the request for this protocol; the
    // body must hold neither "tools" nor "stream".
    c.tools = std::vector<json>{{{"type", "function"}}};
    Outcome run = c.run();
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    EXPECT_EQ(run.pieces, std::vector<std::string>{"OK"});
    EXPECT_EQ(run.result->content, "OK");
    EXPECT_EQ(run.result->prompt_tokens, 3u);
    auto req = fake.only_request();
    EXPECT_EQ(req.path, "/responses");
    json body = json::parse(req.body);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("stream"));
}

// ---- Gemini ---------------------------------------------------------------------------------

TEST(GeminiStream, TextCallsIdsAndRequest) {
    ProviderFake fake;
    // The second event has a part with both a text and a functionCall, and both count: "!" joins
    // "Hi", and the call becomes the first of two. The calls carry no ids, so the client numbers
    // them itself, and absent args become {}.
    fake.answer(fakes::sse_split(
        gm::text("Hi") +
        gm::parts(json::parse(
            R"([{"text":"!","functionCall":{"name":"a","args":{"x":1}}},{"functionCall":{"name":"b"}}])")) +
        gm::usage(9, 3) + "data: [DONE]\n\n"));
    Call c{ApiProtocol::Gemini, fake.base_url()};
    Outcome run = c.run();
    ASSERT_TRUE(run.result.ok()) << error_of(run);
    EXPECT_EQ(run.result->content, "Hi!");
    EXPECT_EQ(run.result->tool_calls,
              (std::vector<ToolCall>{{"gemini-tc-1", "a", "{\"x\":1}"}, {"gemini-tc-2", "b", "{}"}}));
    EXPECT_EQ(run.result->prompt_tokens, 9u);
    EXPECT_EQ(run.result->completion_tokens, 3u);
    auto req = fake.only_request();
    EXPECT_EQ(req.path, "/v1beta/models/m1:streamGenerateContent");
    // The key travels in the query for this protocol, so no Authorization header may be sent along
    // with it.
    EXPECT_EQ(req.query, "alt=sse&key=k1");
    EXPECT_EQ(req.header("Authorization"), "");
    EXPECT_FALSE(json::parse(req.body).contains("systemInstruction"));

    // A new call numbers from 1 again.
    Outcome again = c.run();
    ASSERT_TRUE(again.result.ok());
    EXPECT_EQ(again.result->tool_calls.front().id, "gemini-tc-1");

    // A later round of the same conversation never reuses an id that an earlier round handed out,
    // so each tool result still finds its own function name.
    c.messages = {kQuestion[0], ChatMessage::assistant_with_tool_calls("", again.result->tool_calls),
                  ChatMessage{"tool", "r1", std::nullopt, "gemini-tc-1"},
                  ChatMessage{"tool", "r2", std::nullopt, "gemini-tc-2"}, ChatMessage::system(" rules ")};
    // The fake gives the same events as before, so the new ids come from the conversation alone:
    // it already holds 1 and 2, and the count goes on at 3.
    Outcome next = c.run();
    ASSERT_TRUE(next.result.ok());
    EXPECT_EQ(next.result->tool_calls.front().id, "gemini-tc-3");
    EXPECT_EQ(next.result->tool_calls.back().id, "gemini-tc-4");
    json body = json::parse(fake.requests().back().body);
    // The system message was the last in the list; it is taken out of the turns and trimmed
    // wherever it stands.
    EXPECT_EQ(body["systemInstruction"].dump(), R"({"parts":[{"text":"rules"}]})");
    // The "tool" message holds just an id. The name "a" is found through the earlier call with the
    // id gemini-tc-1, which is why an id used twice would give a result the wrong name.
    EXPECT_EQ(body["contents"][2]["parts"][0]["functionResponse"]["name"], "a");
}

TEST(GeminiStream, ErrorsNeverCarryTheKey) {
    std::string closed = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    // The key is part of the request URL here, so an error text that quotes the URL would show it.
    std::string e = error_of(Call{ApiProtocol::Gemini, closed}.run());
    EXPECT_EQ(e.rfind("请求 Gemini API 失败: ", 0), 0u) << e;
    EXPECT_EQ(e.find("k1"), std::string::npos) << e;

    ProviderFake fake;
    // Here the service's own message repeats the key, so error texts from the stream have to be
    // cleared of it as well.
    fake.answer(
        fakes::sse_split(fakes::sse_data(R"({"error":{"code":400,"message":"API key k1 not valid"}})")));
    e = error_of(Call{ApiProtocol::Gemini, fake.base_url()}.run());
    EXPECT_EQ(e, "Gemini 流式响应返回错误: API key [REDACTED] not valid");

    ProviderFake empty;
    empty.answer(fakes::sse_split("data: [DONE]\n\n"));
    EXPECT_EQ(error_of(Call{ApiProtocol::Gemini, empty.base_url()}.run()), "Gemini 流式返回了空内容");
    EXPECT_EQ(error_of(Call{ApiProtocol::Gemini, empty.base_url(), {ChatMessage::system("only")}}.run()),
              "对话消息不能为空");
}

TEST(StreamEntry, WithConfigUsesTheModelChatScope) {
    ProviderFake fake;
    fake.answer(fakes::sse_split(oa::text("ok")));
    std::vector<std::string> pieces;
    // Calls the entry without tools or options, leaving both at their defaults. The endpoint's
    // extra header must reach the request unchanged.
    auto r = llm::call_llm_stream(llm::ResolvedEndpoint{fake.base_url(), "k1", "m1", {{"X-A", "b"}}, ApiProtocol::OpenAI},
                                  kQuestion, [&](const std::string& p) { pieces.push_back(p); },
                                  llm::CancelReceiver());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content, "ok");
    EXPECT_EQ(fake.only_request().header("X-A"), "b");
}

}  // namespace

namespace {

// A thinking model refuses the next request of a turn whose functionCall parts come back without
// their signatures: each call's signature goes back in its own part, unchanged, in every round.
TEST(GeminiStream, ThoughtSignaturesGoBackWithTheirCallsInLaterRounds) {
    ProviderFake fake;
    // Three answers, one for each round. In the first, call "a" has a signature and call "b" has
    // none, so the test can tell a signature returned in its own part from one copied to its
    // neighbour.
    fake.answer(fakes::sse_split(gm::parts(json::parse(
        R"([{"functionCall":{"name":"a","args":{"x":1}},"thoughtSignature":"sig/A=="},{"functionCall":{"name":"b","args":{}}}])"))));
    fake.answer(fakes::sse_split(
        gm::parts(json::parse(R"([{"functionCall":{"name":"c","args":{}},"thoughtSignature":"sig-C"}])"))));
    fake.answer(fakes::sse_split(gm::text("done")));
    Call c{ApiProtocol::Gemini, fake.base_url()};
    Outcome first = c.run();
    ASSERT_TRUE(first.result.ok()) << error_of(first);
    // The calls go back exactly as the first result gave them; each ToolCall carries its signature
    // along, so rebuilding one from id, name and arguments alone would lose it.
    c.messages = {kQuestion[0], ChatMessage::assistant_with_tool_calls("", first.result->tool_calls),
                  ChatMessage{"tool", "r1", std::nullopt, first.result->tool_calls[0].id},
                  ChatMessage{"tool", "r2", std::nullopt, first.result->tool_calls[1].id}};
    Outcome second = c.run();
    ASSERT_TRUE(second.result.ok()) << error_of(second);
    c.messages.push_back(ChatMessage::assistant_with_tool_calls("", second.result->tool_calls));
    c.messages.push_back(ChatMessage{"tool", "r3", std::nullopt, second.result->tool_calls[0].id});
    ASSERT_TRUE(c.run().result.ok());

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    json second_body = json::parse(requests[1].body), third_body = json::parse(requests[2].body);
    // The turn at index 1 holds calls "a" and "b" in both later requests, so the first signature
    // is checked again after another round has been added.
    for (const json& body : {second_body, third_body}) {
        const json& parts = body["contents"][1]["parts"];
        EXPECT_EQ(parts[0]["thoughtSignature"], "sig/A==") << body.dump();
        EXPECT_FALSE(parts[1].contains("thoughtSignature")) << body.dump();
    }
    // Each tool result takes an entry of its own here: 0 is the question, 1 the calls "a" and "b",
    // 2 and 3 their results, and 4 the call "c".
    EXPECT_EQ(third_body["contents"][4]["parts"][0]["thoughtSignature"], "sig-C") << third_body.dump();
}

}  // namespace
