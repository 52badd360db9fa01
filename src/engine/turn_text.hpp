#pragma once
// Small pieces the turn and its neighbours share: the placeholder that replaces a consumed skill
// text in the conversation, the retry classification of model errors, and the memory query hint.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.hpp"

namespace llm {
struct ChatMessage;
}

namespace engine {

// One pending replacement: the tool message at `message_index` gets `placeholder` as content.
struct TransientToolContext {
    std::string placeholder;
    std::size_t message_index = 0;
};

// "[上下文已自动清理] 工具 <tool> 加载的技能（<skill>）全文已在上一轮消费。…"; the skill is the
// string `skill` of the arguments, else "unknown-skill".
std::string build_tool_context_placeholder(std::string_view tool_name, std::string_view arguments);

// Applies and empties `pending`; an entry whose index is past the end or not at a "tool" message
// is dropped without effect.
void prune_transient_tool_context(std::vector<llm::ChatMessage>& messages,
                                  std::vector<TransientToolContext>& pending);

// Whether the error describes a passing condition worth another try (rate limits, overload,
// 5xx statuses, time-outs, connection trouble): a plain ASCII-case-insensitive substring test.
bool is_retryable_llm_error(std::string_view error);

// The trimmed text; nothing when that is empty.
std::optional<std::string> trimmed_non_blank(std::string_view text);

// The value cut to `max` characters after trimming; nothing when absent or blank.
std::optional<std::string> clean_optional(const std::optional<std::string>& value, std::size_t max);

// The first `n` code points of `text` (all of it when shorter).

// The last two non-blank user messages of the history (oldest first) and the user text, joined
// with single blanks and cut to 280 characters: what the memory add-ons look memories up by.
std::string build_memory_query_hint(std::string_view user_text,
                                    const std::vector<session::HistoryMessage>& history);

}  // namespace engine
