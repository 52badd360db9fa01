// The turn's bookkeeping and small shared helpers: text cutting, protocol names, pet ids and bindings, tool
// call ids, the text-file cache, the running-task guard and the maintenance table bound.
#include <gtest/gtest.h>

#include "character/pet_agents.hpp"
#include "config/protocol_parse.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "llm/llm.hpp"
#include "support/test_env.hpp"
#include "util/text_limit.hpp"

namespace {

using namespace engine;
using namespace character::pets;
using config::types::parse_api_protocol;
using util::trim_to_max_chars;

TEST(Support, TrimsToCharacters) {
    EXPECT_EQ(trim_to_max_chars("  abcdef  ", 3), "abc");
    EXPECT_EQ(trim_to_max_chars("  abcdef  ", 10), "abcdef");
    EXPECT_EQ(trim_to_max_chars(" 维萨洛工作台 ", 3), "维萨洛");
    EXPECT_EQ(trim_to_max_chars("abc", 0), "");
}

TEST(Support, ParsesProtocolNames) {
    using config::types::ApiProtocol;
    EXPECT_EQ(parse_api_protocol(" OpenAI Response "), ApiProtocol::OpenAIResponse);
    EXPECT_EQ(parse_api_protocol("GEMINI"), ApiProtocol::Gemini);
    EXPECT_EQ(parse_api_protocol("claude"), std::nullopt);
    EXPECT_EQ(parse_api_protocol(""), std::nullopt);
}

TEST(Support, SanitizesPetIds) {
    EXPECT_EQ(sanitize_pet_agent_id("  Code Reviewer!! "), "code_reviewer");
    EXPECT_EQ(sanitize_pet_agent_id("--__A  B__--"), "__a_b__");
    EXPECT_EQ(sanitize_pet_agent_id("a \t! b"), "a_b");
    EXPECT_EQ(sanitize_pet_agent_id("赤狐侦察兵"), "");
    EXPECT_EQ(sanitize_pet_agent_id(std::string(40, 'x')).size(), 32u);

    std::unordered_set<std::string> taken{"coder"};
    EXPECT_EQ(unique_pet_agent_id("Coder", taken), "coder-2");
    EXPECT_EQ(unique_pet_agent_id("Coder", taken), "coder-3");
    EXPECT_EQ(unique_pet_agent_id("赤狐", taken), std::nullopt);
    std::unordered_set<std::string> full{std::string(32, 'a')};
    EXPECT_EQ(unique_pet_agent_id(std::string(32, 'a'), full), std::nullopt);
}

TEST(Support, NormalizesTaskTypesAndBindings) {
    EXPECT_EQ(normalize_pet_task_types({"Code Review", "code_review", "", "  x  "}),
              (std::vector<std::string>{"code_review", "x"}));
    std::vector<std::string> fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back("t" + std::to_string(i));
    auto kept = normalize_pet_task_types(fifteen);
    ASSERT_EQ(kept.size(), 12u);
    EXPECT_EQ(kept.back(), "t11");
    EXPECT_EQ(normalize_pet_task_types({std::string(30, 'k')}).front().size(), 24u);

    EXPECT_EQ(normalize_pet_model_binding(" p1 ", "OPENAI", " gpt "),
              (PetModelBinding{"p1", "openai", "gpt"}));
    EXPECT_EQ(normalize_pet_model_binding("p1", "openai response", "m"),
              (PetModelBinding{"p1", "openai_response", "m"}));
    EXPECT_EQ(normalize_pet_model_binding("p1", "foo", "gpt"), PetModelBinding{});
    EXPECT_EQ(normalize_pet_model_binding("", "openai", "gpt"), PetModelBinding{});
}

TEST(Support, GivesToolCallsUniqueIds) {
    std::vector<llm::ToolCall> calls{
        {"", "a", "{}"}, {"a", "b", "{}"}, {" a ", "c", "{}"}, {"  ", "d", "{}"}};
    std::unordered_set<std::string> used;
    normalize_tool_call_ids(calls, "r1", 2, used);
    EXPECT_EQ(calls[0].id, "r1-tool-2-1");
    EXPECT_EQ(calls[1].id, "a");
    EXPECT_EQ(calls[2].id, "a-2");
    EXPECT_EQ(calls[3].id, "r1-tool-2-4");
    std::vector<llm::ToolCall> later{{"a", "e", "{}"}};
    normalize_tool_call_ids(later, "r1", 3, used);
    EXPECT_EQ(later[0].id, "a-3");
}

TEST(Support, TextFileCacheFollowsTheFile) {
    auto path = testing_rig::home() / "soul.md";
    auto missing = read_cached_text_file(path);
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);

    testing_rig::write_file(path, "one");
    auto first = read_cached_text_file(path);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "one");

    // An outside edit changes the time and is seen on the next read.
    testing_rig::write_file(path, "two, longer");
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
    EXPECT_EQ(*read_cached_text_file(path), "two, longer");

    // A refresh puts the given text under the file's current time, without reading the file.
    refresh_cached_text_file(path, "cached text");
    EXPECT_EQ(*read_cached_text_file(path), "cached text");

    testing_rig::write_file(path, std::string("\xff\xfe"));
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(4));
    auto bad = read_cached_text_file(path);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("读取文件失败 " + path.string() + ": ", 0), 0u) << bad.error();
}

TEST(Support, ScheduledTaskGuardHoldsTheId) {
    auto guard = ScheduledTaskExecutionGuard::acquire(" t1 ");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->task_id(), "t1");
    EXPECT_FALSE(ScheduledTaskExecutionGuard::acquire("t1").has_value());
    EXPECT_FALSE(ScheduledTaskExecutionGuard::acquire("   ").has_value());
    {
        // A moved guard keeps the id until the new owner ends.
        auto moved = std::move(*guard);
        guard.reset();
        EXPECT_FALSE(ScheduledTaskExecutionGuard::acquire("t1").has_value());
    }
    EXPECT_TRUE(ScheduledTaskExecutionGuard::acquire("t1").has_value());
}

TEST(Support, PrunesMaintenanceTable) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    std::unordered_set<std::string> running{"busy"};
    std::unordered_map<std::string, clock::time_point> started;
    for (int i = 0; i < 2048; ++i) started["t" + std::to_string(i)] = now;
    started["old"] = now - std::chrono::seconds(1801);
    prune_memory_soul_maintenance_tracking(running, started, now);
    EXPECT_EQ(started.size(), 2048u);
    EXPECT_EQ(started.count("old"), 0u);

    // 2100 fresh idle entries, one running target started long ago, one idle entry exactly at the
    // age limit: nothing is stale, so the 54 oldest idle entries go.
    started.clear();
    for (int i = 0; i < 2100; ++i)
        started["t" + std::to_string(i)] = now - std::chrono::milliseconds(2100 - i);
    started["busy"] = now - std::chrono::hours(5);
    started["edge"] = now - std::chrono::seconds(1800);
    prune_memory_soul_maintenance_tracking(running, started, now);
    EXPECT_EQ(started.size(), 2048u);
    EXPECT_EQ(started.count("busy"), 1u);
    EXPECT_EQ(started.count("edge"), 0u);
    EXPECT_EQ(started.count("t52"), 0u);
    EXPECT_EQ(started.count("t53"), 1u);
}

}  // namespace
