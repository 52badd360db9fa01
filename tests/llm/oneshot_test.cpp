// One-shot completions against the loopback provider, and the shared error-text rules.
#include <gtest/gtest.h>

#include "fakes/provider_fake.hpp"
#include "llm/llm.hpp"

namespace {

using config::types::ApiProtocol;
using fakes::ProviderFake;
using fakes::Response;
using llm::ChatMessage;
using nlohmann::json;

// The text comes back byte for byte in the expected request bodies of the OpenAI and Anthropic
// tests, so new wording has to be changed there too. Tests that build their own conversation reuse
// kHello[0] as its user turn.
const std::vector<ChatMessage> kHello = {ChatMessage::user("Hello, please respond with a single word: OK")};

// Key "k1" and model "m1" are fixed here, and the expected headers, Gemini query, request paths
// and bodies below rely on them. A test that needs another key has to build its own endpoint.
util::Result<llm::LlmResponse> call(const std::string& base, ApiProtocol protocol,
                                    const std::vector<ChatMessage>& messages = kHello,
                                    llm::HeaderMap headers = {}) {
    return llm::call_llm(llm::ResolvedEndpoint{base, "k1", "m1", headers, protocol, 1}, messages);
}

// Keeps every value of a repeated header, in recorded order, which a lookup yielding one string
// cannot show. Names are compared without regard to case, as HTTP requires.
std::vector<std::string> header_values(const fakes::RecordedRequest& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
    return out;
}

TEST(OneShot, OpenAiChatCompletion) {
    ProviderFake fake;
    fake.answer(Response::json(
        R"({"choices":[{"message":{"content":"OK"}}],"model":"m1","usage":{"prompt_tokens":3,"completion_tokens":1}})"));
    // The three slashes after the base must vanish before the path is joined: the target checked
    // below is "/chat/completions", with no empty segments in front.
    auto r = call(fake.base_url() + "///", ApiProtocol::OpenAI, kHello,
                  {{"X-Extra", "1"}, {"Authorization", "again"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content, "OK");
    EXPECT_EQ(r->model, "m1");
    EXPECT_EQ(r->prompt_tokens, 3u);
    EXPECT_EQ(r->completion_tokens, 1u);
    auto req = fake.only_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/chat/completions");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // A custom header with a fixed name adds a value, it does not replace the fixed one.
    EXPECT_EQ(header_values(req, "Authorization"), (std::vector<std::string>{"Bearer k1", "again"}));
    EXPECT_EQ(req.header("X-Extra"), "1");
    // Comparing the text rather than a parsed tree also pins the key order and proves that no
    // further member, such as a stream flag, is sent.
    EXPECT_EQ(
        req.body,
        R"({"messages":[{"content":"Hello, please respond with a single word: OK","role":"user"}],"model":"m1"})");
}

TEST(OneShot, OpenAiResponses) {
    ProviderFake fake;
    // Only output_text parts inside message items count: "O" and "K" are joined to "OK", while the
    // refusal's "no" and the reasoning item's "x" must be left out.
    fake.answer(Response::json(
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"O"},{"type":"refusal","text":"no"},{"type":"output_text","text":"K"}]},{"type":"reasoning","content":[{"type":"output_text","text":"x"}]}],"usage":{"input_tokens":4,"output_tokens":2}})"));
    auto r = call(fake.base_url(), ApiProtocol::OpenAIResponse, {ChatMessage::system("sys"), kHello[0]});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content, "OK");
    EXPECT_EQ(r->prompt_tokens, 4u);
    auto req = fake.only_request();
    EXPECT_EQ(req.path, "/responses");
    json body = json::parse(req.body);
    // Two members means nothing but model and input. The system message stays the first entry of
    // input here, whereas Gemini and Anthropic move it to a field of its own.
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["input"][0].dump(), R"({"content":"sys","role":"system"})");
}

TEST(OneShot, ParsersOfEmptyAndOddAnswers) {
    // The prompt column matters only for rows that succeed. Counts of 12.5 and -3 are dropped and
    // leave the optional empty without failing the answer, but a count of 0 is kept as 0, so
    // "unknown" and "none" stay distinct.
    struct Case {
        const char* document;
        bool responses;
        const char* error;  // nullptr: success
        std::optional<std::uint64_t> prompt;
    } cases[] = {
        {R"({"choices":[{"message":{"content":null}}]})", false, "OpenAI 返回了空内容", {}},
        {R"({"choices":[]})", false, "OpenAI 返回了空内容", {}},
        {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":12.5}})", false, nullptr, {}},
        {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":-3}})", false, nullptr, {}},
        {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":0}})", false, nullptr, 0u},
        {R"({"output":"text"})", true, "OpenAI Response API 返回了空内容", {}},
        {R"([1,2])", true, "OpenAI Response API 返回了空内容", {}},
    };
    for (const auto& c : cases) {
        json doc = json::parse(c.document);
        // The parsers get the document directly, without a server. Valid JSON of the wrong shape,
        // such as a string as output or a bare array, has to end in the empty-content error and
        // not in an exception.
        auto r = c.responses ? llm::parse_openai_response_api(doc) : llm::parse_openai_chat_completion(doc);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.document;
            EXPECT_EQ(r.error(), c.error);
        } else {
            // This must be an ASSERT, because the next line reads the value, which exists only on
            // success.
            ASSERT_TRUE(r.ok()) << c.document;
            EXPECT_EQ(r->prompt_tokens, c.prompt) << c.document;
        }
    }
}

TEST(OneShot, ErrorStatusQuotesTheCutBody) {
    ProviderFake fake;
    // Of the 2000 bytes, 500 are quoted and "..." follows, so a long error page cannot flood the
    // message.
    std::string body(2000, 'e');
    fake.answer(Response::text(body, 401));
    auto r = call(fake.base_url(), ApiProtocol::OpenAI);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "OpenAI API 返回错误 (401 Unauthorized): " + body.substr(0, 500) + "...");
}

TEST(OneShot, BodyThatIsNotJson) {
    ProviderFake fake;
    // The leading object is valid by itself. If the parser stopped after it, the empty choices
    // would give the empty-content error, so the JSON error expected below proves that the whole
    // body is checked.
    fake.answer(Response::json(R"({"choices":[]} trailing)"));
    auto r = call(fake.base_url(), ApiProtocol::OpenAI);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 is a starts-with test. The parser's own wording after the prefix is
    // left open.
    EXPECT_EQ(r.error().rfind("解析 OpenAI 响应 JSON 失败: ", 0), 0u) << r.error();
}

TEST(OneShot, InvalidCustomHeaderFailsTheSend) {
    ProviderFake fake;
    // The line break in the value would start a second header line on the wire. The call must fail
    // with the send error, and the fake must have recorded no request.
    auto r = call(fake.base_url(), ApiProtocol::OpenAI, kHello, {{"X-Bad", "a\r\nInjected: 1"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("请求 OpenAI API 失败: ", 0), 0u) << r.error();
    EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(OneShot, Gemini) {
    ProviderFake fake;
    fake.answer(Response::json(
        R"({"candidates":[{"content":{"parts":[{"text":"O"},{"functionCall":{"name":"x"}},{"text":"K"}]}}],"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":1}})"));
    // A system message of blanks alone counts as none, so the body must not contain
    // systemInstruction. The slash after the base is dropped here as well.
    auto r = call(fake.base_url() + "/", ApiProtocol::Gemini, {ChatMessage::system("  "), kHello[0]});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content, "OK");
    // The answer names no model, so the requested id is reported. The Anthropic test expects an
    // empty model in the same situation.
    EXPECT_EQ(r->model, "m1");
    EXPECT_EQ(r->prompt_tokens, 2u);
    EXPECT_EQ(r->completion_tokens, 1u);
    auto req = fake.only_request();
    EXPECT_EQ(req.path, "/v1beta/models/m1:generateContent");
    // Gemini takes the key in the query string, so it must not be sent as a bearer token too.
    EXPECT_EQ(req.query, "key=k1");
    EXPECT_EQ(req.header("Authorization"), "");
    json body = json::parse(req.body);
    EXPECT_TRUE(body.contains("contents"));
    EXPECT_FALSE(body.contains("systemInstruction"));
}

TEST(OneShot, GeminiSystemInstructionAndEmptyAnswers) {
    ProviderFake fake;
    // A candidate that holds just a function call has no text, which is reported as an empty
    // answer.
    fake.answer(Response::json(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"x"}}]}}]})"));
    auto r = call(fake.base_url(), ApiProtocol::Gemini,
                  {ChatMessage::system("A"), ChatMessage::system("B"), kHello[0]});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Gemini API 返回了空内容");
    // Several system messages become one part, joined by a line break: "A" and "B" give "A\nB".
    // The request was recorded although its answer counted as a failure, so its body can still be
    // examined.
    EXPECT_EQ(json::parse(fake.only_request().body)["systemInstruction"].dump(),
              R"({"parts":[{"text":"A\nB"}]})");

    // With the system message taken out, no conversation turn is left. The call is refused before
    // sending, which is why the request count stays at 1.
    auto only_system = call(fake.base_url(), ApiProtocol::Gemini, {ChatMessage::system("A")});
    EXPECT_EQ(only_system.error(), "对话消息不能为空");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(OneShot, GeminiKeyIsEncodedAndNeverInErrors) {
    ProviderFake fake;
    fake.answer(Response::json(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));
    // Built by hand because call() fixes the key. Each reserved character has to be escaped, & as
    // %26, = as %3D and the space as %20, or the key would split into several query parameters.
    auto r = llm::call_llm(llm::ResolvedEndpoint{fake.base_url(), "a&b=c d", "m1", {}, ApiProtocol::Gemini, 1}, kHello);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(fake.only_request().query, "key=a%26b%3Dc%20d");

    // Nothing listens on this port, so the connection fails. The key is part of the request URL,
    // hence the search for it in the error text.
    std::string closed = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    auto failed = call(closed, ApiProtocol::Gemini);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("请求 Gemini API 失败: ", 0), 0u) << failed.error();
    EXPECT_EQ(failed.error().find("k1"), std::string::npos) << failed.error();

    // An error body that echoes the key does not carry it into the error text either.
    ProviderFake echo;
    // The key stands here once by itself and once after "key=". A filter that looks for the
    // parameter name alone would let the first one through.
    echo.answer(Response::text("bad key k1 in key=k1&x=1", 400));
    auto echoed = call(echo.base_url(), ApiProtocol::Gemini);
    EXPECT_EQ(echoed.error().find("k1"), std::string::npos) << echoed.error();
    EXPECT_EQ(echoed.error().rfind("Gemini API 返回错误 (400 Bad Request): ", 0), 0u) << echoed.error();
}

TEST(OneShot, Anthropic) {
    ProviderFake fake;
    fake.answer(Response::json(
        R"({"content":[{"type":"text","text":"O"},{"type":"tool_use","id":"t","name":"n","input":{}},{"type":"text","text":"K"}],"usage":{"input_tokens":5,"output_tokens":1}})"));
    auto r = call(fake.base_url() + "//", ApiProtocol::Anthropic);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content, "OK");
    // The answer has no model member, and the requested id is not filled in for this protocol.
    EXPECT_EQ(r->model, "");
    EXPECT_EQ(r->prompt_tokens, 5u);
    auto req = fake.only_request();
    EXPECT_EQ(req.target, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "k1");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    // A max_tokens of 8192 is sent although the caller gave no limit. Without a system message
    // there is no system member at all.
    EXPECT_EQ(
        req.body,
        R"({"max_tokens":8192,"messages":[{"content":"Hello, please respond with a single word: OK","role":"user"}],"model":"m1"})");
}

// "input_tokens" leaves out the cached prompt tokens: the prompt is the sum of the three counts.
TEST(OneShot, AnthropicPromptCountsTheCacheReadsAndWrites) {
    // The first row adds up to 5 + 100 + 20 = 125. A null or absent count adds nothing, so 7
    // cached tokens alone give 7. If no count is usable, as with -3, the result is empty and not
    // 0.
    struct Case {
        const char* usage;
        std::optional<std::uint64_t> prompt, completion;
    };
    const Case cases[] = {
        {R"({"input_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20,"output_tokens":3})",
         125, 3},
        {R"({"input_tokens":5,"cache_read_input_tokens":null,"cache_creation_input_tokens":0,"output_tokens":3})",
         5, 3},
        {R"({"cache_read_input_tokens":7})", 7, std::nullopt},
        {R"({"input_tokens":-3,"output_tokens":1.5})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new fake for each row keeps its queued answer apart from those of the other rows.
        ProviderFake fake;
        // The row supplies only the usage object; the last "}" closes the answer around it.
        fake.answer(Response::json(std::string(R"({"content":[{"type":"text","text":"OK"}],"usage":)") +
                                   c.usage + "}"));
        auto r = call(fake.base_url(), ApiProtocol::Anthropic);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->prompt_tokens, c.prompt) << c.usage;
        EXPECT_EQ(r->completion_tokens, c.completion) << c.usage;
    }
}

TEST(OneShot, AnthropicFailures) {
    ProviderFake fake;
    // Both answers are queued up front and served in order: the first call gets the empty content,
    // the second the 429.
    fake.answer(Response::json(R"({"content":[]})"));
    fake.answer(Response::text(std::string(600, 'a'), 429));
    EXPECT_EQ(call(fake.base_url(), ApiProtocol::Anthropic).error(), "Anthropic API 返回了空内容");
    EXPECT_EQ(call(fake.base_url(), ApiProtocol::Anthropic).error(),
              "Anthropic API 返回错误 (429 Too Many Requests): " + std::string(500, 'a') + "...");
    EXPECT_EQ(call(fake.base_url(), ApiProtocol::Anthropic, {ChatMessage::system("s")}).error(),
              "对话消息不能为空");
    // The call with nothing but a system message was refused before sending, so only the first two
    // reached the fake.
    EXPECT_EQ(fake.requests().size(), 2u);
    (void)call(fake.base_url(), ApiProtocol::Anthropic, {ChatMessage::system(" A "), kHello[0]});
    // Only the recorded request matters, so the result of that call is dropped. The system text is
    // trimmed: " A " arrives as "A".
    EXPECT_EQ(json::parse(fake.requests().back().body)["system"], "A");
}

TEST(ErrorTexts, CutAtACharacterBoundary) {
    // One character of three UTF-8 bytes, used to place the 500-byte limit inside and just behind
    // a character.
    std::string zhong = "\xE4\xB8\xAD";
    std::string exact(500, 'a');
    // The limit is inclusive: exactly 500 bytes come back unchanged and without dots.
    EXPECT_EQ(llm::truncate_error_body(exact), exact);
    EXPECT_EQ(llm::truncate_error_body(std::string(600, 'a')), std::string(500, 'a') + "...");
    // A three-byte character over bytes 499..501 is cut before the character.
    std::string straddle = std::string(499, 'a') + zhong + "tail";
    EXPECT_EQ(llm::truncate_error_body(straddle), std::string(499, 'a') + "...");
    // 497 + 3 = 500, so the character ends right at the limit and is kept whole; only "tail" is
    // cut.
    std::string ends_at_500 = std::string(497, 'a') + zhong + "tail";
    EXPECT_EQ(llm::truncate_error_body(ends_at_500), std::string(497, 'a') + zhong + "...");
}

TEST(ErrorTexts, RedactUrlKey) {
    // A value ends at an ampersand, a space or a double quote, and the text after it is kept.
    // "api_key=" is covered because it ends in "key=", each occurrence is replaced, and an empty
    // value gets the marker too.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET /x?key=secret&x=1 failed", "GET /x?key=[REDACTED]&x=1 failed"},
        {"no key here", "no key here"},
        {"url \"http://h/?api_key=s\" end", "url \"http://h/?api_key=[REDACTED]\" end"},
        {"key=&x", "key=[REDACTED]&x"},
        {"key=a key=b", "key=[REDACTED] key=b"},
        {"key='v'", "key=[REDACTED]'v'"},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::redact_url_key(c.in), c.out) << c.in;
    EXPECT_EQ(llm::status_text(429), "429 Too Many Requests");
    // A code without a known reason phrase yields the number alone, with no space after it.
    EXPECT_EQ(llm::status_text(599), "599");
}

}  // namespace
