#pragma once
// What the conversation engine needs to summarise a long history inside a turn: where a message
// list may be cut without separating tool calls from their results, and the summarisation settings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "llm/llm.hpp"

namespace summarization {

// The split moved back past tool results and tool-calling assistant messages, so a tool call stays
// with its results; the split unchanged when everything before it is tool traffic. Never above
// `split`, which must not exceed the list's length.
std::size_t find_safe_split_point(const std::vector<llm::ChatMessage>& messages, std::size_t split);

struct SummarizationConfig {
    std::uint64_t max_messages = 40;
    std::uint64_t keep_recent = 10;
    bool enabled = true;
};

// The three settings of the `general` table of config.toml, read afresh on every call.
SummarizationConfig load_summarization_config();

}  // namespace summarization
