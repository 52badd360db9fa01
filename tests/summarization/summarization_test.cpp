// The safe split of a message list and the summarisation settings.
#include <gtest/gtest.h>

#include "config/unified.hpp"
#include "summarization/summarization.hpp"
#include "support/test_env.hpp"

using llm::ChatMessage;

namespace {

// The call id c1 ties this message to the ones result() makes.
ChatMessage calling() {
    return ChatMessage::assistant_with_tool_calls("", {{"c1", "read_file", "{}"}});
}
ChatMessage result() {
    ChatMessage m{"tool", "ok", std::nullopt, std::string("c1")};
    return m;
}

TEST(SafeSplit, ToolCallsStayWithTheirResults) {
    const std::vector<ChatMessage> turn = {ChatMessage::user("q"), calling(), result(), result(),
                                           ChatMessage::assistant("a")};
    // Each pair is a requested split and the expected one. Splits 2, 3 and 4 fall right after the
    // call at index 1 or after one of its results, so they move back to 1; split 5 follows a plain
    // answer and stays.
    const std::pair<std::size_t, std::size_t> cases[] = {{3, 1}, {4, 1}, {5, 5}, {1, 1}, {0, 0}, {2, 1}};
    for (auto [split, expected] : cases)
        EXPECT_EQ(summarization::find_safe_split_point(turn, split), expected) << "split " << split;

    // Only tool traffic before the split: the split stays.
    EXPECT_EQ(summarization::find_safe_split_point({calling(), result()}, 2), 2u);
    // A present but empty tool-call list still counts as a tool call.
    ChatMessage empty_calls = ChatMessage::assistant("a");
    // emplace() makes the optional list present but empty.
    empty_calls.tool_calls.emplace();
    EXPECT_EQ(summarization::find_safe_split_point({ChatMessage::user("q"), empty_calls, result()}, 3), 1u);
}

TEST(SummarizationConfig, DefaultsAndTheGeneralTable) {
    auto defaults = summarization::load_summarization_config();
    EXPECT_EQ(defaults.max_messages, 40u);
    EXPECT_EQ(defaults.keep_recent, 10u);
    EXPECT_TRUE(defaults.enabled);
    // The first load shows the values used without these settings. The file is read again on each
    // load, so writing it between the two calls changes the second result.
    testing_rig::write_file(config::unified::global_config_path(),
                            "[general]\nsummarization_max_messages = 12\nsummarization_keep_recent = 3\n"
                            "summarization_enabled = false\n");
    auto set = summarization::load_summarization_config();
    EXPECT_EQ(set.max_messages, 12u);
    EXPECT_EQ(set.keep_recent, 3u);
    EXPECT_FALSE(set.enabled);
}

}  // namespace
