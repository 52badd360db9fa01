// The argument readers as the real command table uses them, through the same road as the page.
#include <gtest/gtest.h>

#include <string>

#include "program/command_table.hpp"
#include "support/ipc.hpp"

using app::Json;
using testing_rig::call;

namespace {

TEST(RealTable, U32ArgumentsAcceptOnlyWholeNumbersInRange) {
    // The values are spliced in as raw JSON text, so the parser picks the number kind: a negative
    // integer, an integer one past the u32 maximum, and a float.
    for (const char* bad : {"-1", "4294967296", "1.5"}) {
        auto r = call("list_tasks", Json::parse(std::string("{\"limit\":") + bad + "}"));
        EXPECT_FALSE(r.resolved) << bad;
        EXPECT_NE(r.body.find("limit"), std::string::npos) << r.body;
    }
    // 4294967295 is 2^32 - 1, the largest limit accepted. Getting the success envelope shows that
    // the command ran.
    auto r = call("list_tasks", Json::parse(R"({"limit":4294967295})"));
    EXPECT_EQ(r.body, R"({"ok":true,"data":[],"error":null})");
}

TEST(RealTable, OptionalTextGivenNullRunsWithTheValueAbsent) {
    auto with_null = call("get_working_directory", Json{{"sessionId", nullptr}});
    auto absent = call("get_working_directory", Json::object());
    ASSERT_TRUE(with_null.ok()) << with_null.body;
    // Whole bodies are compared, so a null that was treated as some other value would show up as a
    // different answer.
    EXPECT_EQ(with_null.body, absent.body);
}

TEST(RealTable, RequiredTextGivenANumberIsRejectedNamingTheKey) {
    for (const Json& args : {Json{{"characterId", 5}}, Json{{"characterId", nullptr}}, Json::object()}) {
        auto r = call("get_character_cmd", args);
        // An unreadable argument leaves the call unresolved, with plain text in the body, unlike a
        // failing command, which resolves with ok false.
        EXPECT_FALSE(r.resolved) << args.dump();
        EXPECT_NE(r.body.find("characterId"), std::string::npos) << r.body;
    }
    // A failure of the work itself resolves with the envelope.
    auto r = call("delete_character_cmd", Json{{"characterId", "nope"}});
    EXPECT_TRUE(r.resolved);
    EXPECT_FALSE(r.ok());
}

TEST(RealTable, NamesAreMatchedWholeAndCaseSensitive) {
    // Near misses of one real name: upper case, a trailing space, a leading space, a missing last
    // letter, and nothing at all. Trimming, case folding or prefix matching in the lookup would
    // each break one of them.
    for (const char* name : {"LIST_TASKS", "list_tasks ", " list_tasks", "list_task", ""}) {
        auto r = call(name);
        EXPECT_FALSE(r.resolved) << name;
        EXPECT_EQ(r.body, app::not_found_text(name));
    }
}

}  // namespace
