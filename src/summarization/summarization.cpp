/*
 * Finds where a long message list may be cut, and copies the summarising settings out of the
 * shared config.
 */
#include "summarization/summarization.hpp"

#include "config/unified.hpp"

namespace summarization {

std::size_t find_safe_split_point(const std::vector<llm::ChatMessage>& messages, std::size_t split) {
    if (split == 0) return 0;
    std::size_t i = split;
    while (i > 0) {
        const llm::ChatMessage& m = messages[i - 1];
        // With user, calling assistant, tool and a split of 3, i drops to 2, then 1, and stops at
        // the user message.
        if (m.role == "tool" || (m.role == "assistant" && m.tool_calls.has_value())) {
            --i;
        } else {
            break;
        }
    }
    return i == 0 ? split : i;
}

SummarizationConfig load_summarization_config() {
    const auto config = config::unified::load_shared_config();
    const config::unified::GeneralConfig& g = config->general;
    return {g.summarization_max_messages, g.summarization_keep_recent, g.summarization_enabled};
}

}  // namespace summarization
