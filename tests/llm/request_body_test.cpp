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

// The added list lands where the library's key order puts it: first, between two keys, last, in an
// empty body; a key the body already holds is replaced as an assignment would.
TEST(RequestBody, AddedListTakesItsPlaceAmongTheKeys) {
    const std::vector<json> tools = {{{"name", "write_todos"}, {"description", "计划 \"列表\"\n"}},
                                     {{"type", "function"}, {"bad", "\xf0\x9f"}}};
    const json values = awkward_values();
    for (const std::string key : {"tools", "aaa", "m", "zzz", "escapes", "工具", ""}) {
        for (const json& body : {json::object(), json{{"model", "m1"}, {"stream", true}}, values}) {
            json expected = body;
            expected[key] = tools;
            EXPECT_EQ(llm::detail::write_body_with(body, key, llm::write_tools(tools)),
                      library_text(expected))
                << "key " << key << " in " << library_text(body);
        }
    }
    EXPECT_EQ(llm::write_tools(tools), json(tools).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(llm::detail::write_body_with(json{{"a", 1}}, "tools", llm::write_tools({})),
              R"({"a":1,"tools":[]})");
}

}  // namespace
