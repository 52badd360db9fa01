// The written request body: the same bytes as the JSON library's compact writer (with bad UTF-8
// replaced), also with a list added under a key of its own at any place among the others.
#include <gtest/gtest.h>

#include <limits>

#include "llm/protocol.hpp"

namespace {

using nlohmann::json;

std::string library_text(const json& body) {
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

json awkward_values() {
    return {{"ints", {0, -1, 42, std::numeric_limits<std::int64_t>::min()}},
            {"unsigned", std::numeric_limits<std::uint64_t>::max()},
            {"doubles", {0.1, -2.5e-7, 1e300, 3.0}},
            {"flags", {true, false, nullptr}},
            {"empty", {{"object", json::object()}, {"array", json::array()}, {"string", ""}}},
            {"escapes", "quote \" backslash \\ slash / tab \t newline \n nul " + std::string(1, '\0') +
                            " \x01\x1f del \x7f end"},
            {"中文键", "代理工作模式的工具调用 ✓ 😀"},
            {"bad value", "ok \xff\xfe then \xe4\xb8 cut"},
            {"bad key \xc3", 1},
            {"nested", {{{"b", {{"c", "深"}}}, {"a", json::array({json::array(), json::object()})}}}}};
}

TEST(RequestBody, WritesWhatTheLibraryWrites) {
    for (const json& body : {json::object(), json{{"model", "m1"}, {"stream", true}}, awkward_values(),
                             json::array({1, "two", json::object()}), json("plain")})
        EXPECT_EQ(llm::detail::write_body(body), library_text(body)) << library_text(body);
}

// Members written apart land where the library's key order puts them: first, between two keys,
// last, in an empty body, two of them side by side or apart; a key the body already holds is
// replaced as an assignment would.
TEST(RequestBody, WrittenMembersTakeTheirPlaceAmongTheKeys) {
    const std::vector<json> tools = {{{"name", "write_todos"}, {"description", "计划 \"列表\"\n"}},
                                     {{"type", "function"}, {"bad", "\xf0\x9f"}}};
    const std::string written = llm::write_tools(tools);
    EXPECT_EQ(written, library_text(json(tools)));
    const json values = awkward_values();
    for (const std::string key : {"tools", "aaa", "m", "zzz", "escapes", "工具", ""}) {
        for (const json& body : {json::object(), json{{"model", "m1"}, {"stream", true}}, values}) {
            json expected = body;
            expected[key] = tools;
            EXPECT_EQ(llm::detail::write_body_with(body, {{key, written}}), library_text(expected))
                << "key " << key << " in " << library_text(body);
            expected["n"] = json::array();
            EXPECT_EQ(llm::detail::write_body_with(body, {{key, written}, {"n", "[]"}}),
                      library_text(expected))
                << "key " << key << " and n in " << library_text(body);
        }
    }
}

// The conversation in the chat-completions form, written straight from the messages: every kind of
// message, with texts that need escapes or are not UTF-8.
TEST(RequestBody, OpenAiMessagesAsTheirTreeIsWritten) {
    using llm::ChatMessage;
    auto tool_result = [](std::string id, std::string content) {
        return ChatMessage{"tool", std::move(content), std::nullopt, std::move(id)};
    };
    ChatMessage no_calls = ChatMessage::assistant("空的调用列表");
    no_calls.tool_calls = std::vector<llm::ToolCall>{};
    ChatMessage tool_without_id;
    tool_without_id.role = "tool";
    tool_without_id.content = "结果";
    const std::vector<std::vector<ChatMessage>> cases = {
        {},
        {ChatMessage::system("系统提示\n\t\"引号\" \\"), ChatMessage::user("hi"), ChatMessage::assistant("")},
        {ChatMessage::assistant_with_tool_calls(
             "先看看",
             {{"c0", "write_todos", R"({"todos":[{"id":"0","content":"步骤"}]})"}, {"c1", "ls", "{}"}}),
         tool_result("c0", "已更新 \x01"), tool_result("c1", "bad \xff bytes")},
        {ChatMessage::assistant_with_tool_calls("", {{"id \xc3", "name\x7f", "args \"x\""}}), no_calls,
         tool_without_id, ChatMessage{"odd role \xfe", "text", std::nullopt, std::nullopt}},
    };
    for (const auto& messages : cases)
        EXPECT_EQ(llm::detail::write_openai_messages(messages),
                  library_text(json(llm::messages_to_openai(messages))));
}

}  // namespace
