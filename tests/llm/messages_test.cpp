// The conversation record and its OpenAI, Gemini and Anthropic forms.
#include <gtest/gtest.h>

#include "llm/llm.hpp"

namespace {

using llm::ChatMessage;
using llm::ToolCall;
using nlohmann::json;

// Leaves tool_calls absent, so the record is a plain tool result. Passing std::nullopt as the id
// builds a result that names no call, which each wire form has to handle in its own way.
ChatMessage tool_result(std::string content, std::optional<std::string> id) {
    return ChatMessage{"tool", std::move(content), std::nullopt, std::move(id)};
}

// Wraps the converted messages in one JSON array so a single dump compares their number, order and
// content together. Parentheses matter here: json{v} would nest the array inside another one.
json as_array(const std::vector<json>& v) {
    return json(v);
}

TEST(ChatMessage, ConstructorsAndToolCallJson) {
    EXPECT_EQ(ChatMessage::user("u"), (ChatMessage{"user", "u", std::nullopt, std::nullopt}));
    EXPECT_EQ(ChatMessage::system("s").role, "system");
    // An empty call list is stored as absent, not as a present empty vector. The converters tell
    // the two apart, so the equality with a plain assistant message rests on this.
    ChatMessage empty = ChatMessage::assistant_with_tool_calls("", {});
    EXPECT_EQ(empty, ChatMessage::assistant(""));
    EXPECT_FALSE(empty.tool_calls.has_value());
    // The arguments stay a JSON string with escaped quotes and are not expanded into an object.
    // The dump is compared as text, so the key order id, name, arguments is checked too.
    EXPECT_EQ(llm::tool_call_to_json(ToolCall{"a", "n", "{\"x\":1}"}).dump(),
              R"({"id":"a","name":"n","arguments":"{\"x\":1}"})");
}

// A row shared by the two OpenAI tables. The expected text must match the dump byte for byte, with
// object keys in alphabetical order because nlohmann::json sorts them; the name only labels a
// failure.
struct OpenAiCase {
    const char* name;
    std::vector<ChatMessage> messages;
    const char* expected;
};

TEST(MessagesToOpenAi, Table) {
    // The second call's arguments are deliberately broken JSON. Both OpenAI forms carry arguments
    // as text, so "{unclosed" has to come out unchanged instead of being parsed or replaced.
    std::vector<ToolCall> two = {{"c1", "read", "{\"p\":1}"}, {"c2", "write", "{unclosed"}};
    ChatMessage tool_with_calls = tool_result("r", std::nullopt);
    tool_with_calls.tool_calls = two;
    // Built field by field because assistant_with_tool_calls turns an empty list into an absent
    // one. Here the present list alone selects the tool-call form: content is dropped and
    // tool_calls is written as [].
    ChatMessage present_but_empty{"assistant", "", std::vector<ToolCall>{}, std::nullopt};
    std::vector<OpenAiCase> cases = {
        {"empty assistant with no calls",
         {ChatMessage::assistant_with_tool_calls("", {})},
         R"([{"content":"","role":"assistant"}])"},
        {"text and two calls",
         {ChatMessage::assistant_with_tool_calls("t", two)},
         R"([{"content":"t","role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":1}","name":"read"},"id":"c1","type":"function"},{"function":{"arguments":"{unclosed","name":"write"},"id":"c2","type":"function"}]}])"},
        {"calls without text carry no content",
         {ChatMessage::assistant_with_tool_calls("", {two[0]})},
         R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":1}","name":"read"},"id":"c1","type":"function"}]}])"},
        {"tool without id",
         {tool_result("out", std::nullopt)},
         R"([{"content":"out","role":"tool","tool_call_id":""}])"},
        {"tool with calls drops them",
         {tool_with_calls},
         R"([{"content":"r","role":"tool","tool_call_id":""}])"},
        {"unknown role passes through",
         {ChatMessage{"critic", "x", std::nullopt, std::nullopt}},
         R"([{"content":"x","role":"critic"}])"},
        {"present but empty list", {present_but_empty}, R"([{"role":"assistant","tool_calls":[]}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(as_array(llm::messages_to_openai(c.messages)).dump(), c.expected) << c.name;
}

TEST(MessagesToOpenAiResponses, Table) {
    std::vector<ToolCall> two = {{"c1", "read", "{\"p\":1}"}, {"c2", "write", "{unclosed"}};
    // The same record as in the chat completions table with a different result: with no calls to
    // emit as items, this form falls back to a message with empty content.
    ChatMessage present_but_empty{"assistant", "", std::vector<ToolCall>{}, std::nullopt};
    std::vector<OpenAiCase> cases = {
        {"text messages as in chat completions",
         {ChatMessage::system("s"), ChatMessage::user("u"), ChatMessage::assistant("")},
         R"([{"content":"s","role":"system"},{"content":"u","role":"user"},{"content":"","role":"assistant"}])"},
        {"text, then one item per call",
         {ChatMessage::assistant_with_tool_calls("t", two)},
         R"([{"content":"t","role":"assistant"},{"arguments":"{\"p\":1}","call_id":"c1","name":"read","type":"function_call"},{"arguments":"{unclosed","call_id":"c2","name":"write","type":"function_call"}])"},
        {"calls without text have no message item",
         {ChatMessage::assistant_with_tool_calls("", {two[0]})},
         R"([{"arguments":"{\"p\":1}","call_id":"c1","name":"read","type":"function_call"}])"},
        {"tool result, with and without id",
         {tool_result("out", "c1"), tool_result("", std::nullopt)},
         R"([{"call_id":"c1","output":"out","type":"function_call_output"},{"call_id":"","output":"","type":"function_call_output"}])"},
        {"present but empty list is a plain message",
         {present_but_empty},
         R"([{"content":"","role":"assistant"}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(as_array(llm::messages_to_openai_responses(c.messages)).dump(), c.expected) << c.name;
}

TEST(MessagesToGemini, SystemTextAndContents) {
    // System texts are taken out of the sequence wherever they stand, each followed by a newline,
    // so A and B give "A\nB\n". The unknown role becomes a user turn, and the empty user text
    // still yields a part.
    auto g = llm::messages_to_gemini(
        {ChatMessage::system("A"), ChatMessage::user(""), ChatMessage::system("B"),
         ChatMessage{"critic", "x", std::nullopt, std::nullopt}, ChatMessage::assistant("a")});
    EXPECT_EQ(g.system_text, "A\nB\n");
    EXPECT_EQ(
        as_array(g.contents).dump(),
        R"([{"parts":[{"text":""}],"role":"user"},{"parts":[{"text":"x"}],"role":"user"},{"parts":[{"text":"a"}],"role":"model"}])");
    EXPECT_TRUE(llm::messages_to_gemini({ChatMessage::system("only")}).contents.empty());
}

TEST(MessagesToGemini, ToolCallsAndResults) {
    // Two calls share the id "same" to show which one names the result. Arguments that do not
    // parse become {}, while " [1,2] " parses despite its spaces and stays an array.
    std::vector<ChatMessage> m = {
        ChatMessage::assistant_with_tool_calls("",
                                               {{"same", "first", "not json"}, {"arr", "list", " [1,2] "}}),
        ChatMessage::assistant_with_tool_calls("later", {{"same", "second", "{\"a\":1}"}}),
        tool_result("{\"ok\":true}", "same"),
        tool_result("plain words", "arr"),
        tool_result("42", "nobody"),
        tool_result("x", std::nullopt),
    };
    auto g = llm::messages_to_gemini(m);
    // Stops the test on a wrong count, since the checks below index contents up to 5.
    ASSERT_EQ(g.contents.size(), 6u);
    EXPECT_EQ(
        g.contents[0].dump(),
        R"({"parts":[{"functionCall":{"args":{},"name":"first"}},{"functionCall":{"args":[1,2],"name":"list"}}],"role":"model"})");
    EXPECT_EQ(
        g.contents[1].dump(),
        R"({"parts":[{"text":"later"},{"functionCall":{"args":{"a":1},"name":"second"}}],"role":"model"})");
    // The later call of a shared id names the result.
    EXPECT_EQ(
        g.contents[2].dump(),
        R"({"parts":[{"functionResponse":{"name":"second","response":{"ok":true}}}],"role":"function"})");
    // Text that is not JSON is wrapped as {"result": ...}, whereas a result that parses, such as
    // {"ok":true} or 42, is used as the response directly.
    EXPECT_EQ(
        g.contents[3].dump(),
        R"({"parts":[{"functionResponse":{"name":"list","response":{"result":"plain words"}}}],"role":"function"})");
    // No call carries the id "nobody", so the function name falls back to "unknown"; a result
    // without an id gets the same name.
    EXPECT_EQ(g.contents[4]["parts"][0]["functionResponse"].dump(), R"({"name":"unknown","response":42})");
    EXPECT_EQ(g.contents[5]["parts"][0]["functionResponse"]["name"], "unknown");
}

TEST(MessagesToAnthropic, TurnsAndGatheredToolResults) {
    // Results r1 and r2 gather into one user turn although a system message stands between them.
    // The later user messages stay separate turns, and the user message holding a call is sent as
    // assistant.
    std::vector<ChatMessage> m = {
        ChatMessage::system("A"),
        ChatMessage::user("q"),
        ChatMessage::assistant_with_tool_calls("", {{"t1", "a", "{\"x\":1}"}, {"t2", "b", "{} trailing"}}),
        tool_result("r1", "t1"),
        ChatMessage::system("B"),  // does not split the gathering
        tool_result("r2", std::nullopt),
        ChatMessage::user("next"),
        ChatMessage{"critic", "", std::nullopt, std::nullopt},
        ChatMessage{"user", "with calls", std::vector<ToolCall>{{"t3", "c", "  {\"k\":\n[1]}  "}},
                    std::nullopt},
        tool_result("end", "t3"),
    };
    auto a = llm::messages_to_anthropic(m);
    EXPECT_EQ(a.system_text, "A\nB\n");
    EXPECT_EQ(
        as_array(a.turns).dump(),
        R"([{"content":"q","role":"user"},)"
        R"({"content":[{"id":"t1","input":{"x":1},"name":"a","type":"tool_use"},{"id":"t2","input":{},"name":"b","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"r1","tool_use_id":"t1","type":"tool_result"},{"content":"r2","tool_use_id":"","type":"tool_result"}],"role":"user"},)"
        R"({"content":"next","role":"user"},{"content":"","role":"user"},)"
        R"({"content":[{"text":"with calls","type":"text"},{"id":"t3","input":{"k":[1]},"name":"c","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"end","tool_use_id":"t3","type":"tool_result"}],"role":"user"}])");
    EXPECT_TRUE(llm::messages_to_anthropic({ChatMessage::system("s")}).turns.empty());
}

TEST(MessagesToAnthropic, ArgumentsThatAreNotOneObject) {
    struct Case {
        const char* arguments;
        const char* input;
    } cases[] = {
        {"", "{}"}, {"nope", "{}"}, {"[1,\"a\"]", "[1,\"a\"]"}, {"\"s\"", "\"s\""}, {"{\"a\":1} x", "{}"}};
    for (const auto& c : cases) {
        auto a = llm::messages_to_anthropic(
            {ChatMessage::assistant_with_tool_calls("", {{"i", "n", c.arguments}})});
        EXPECT_EQ(a.turns[0]["content"][0]["input"].dump(), c.input) << c.arguments;
    }
}

}  // namespace
