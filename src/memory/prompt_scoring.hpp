#pragma once
// How the prompt section ranks entries: the query hint, the recency of a time stamp and the score
// of one entry for one turn. Exposed for tests and benchmarks; the prompt section is their caller.
#include <string>
#include <string_view>

#include "memory/addon.hpp"
#include "memory/entry.hpp"

namespace memory {

// Line feeds become blanks, runs of white space one blank, at most 280 characters.
std::string normalize_query_hint(std::string_view text);

// 1 / (whole days since the local time stamp / max(hotness_decay_days, 1) + 1); 0.5 for a text
// that is not "%Y-%m-%d %H:%M:%S". Reads the configuration.
double recency_score(std::string_view time_text);
double recency_score(std::string_view time_text, double decay_days);

// The relevance score of an entry for a turn; `hint` is the normalised query hint.
double score_entry_for_prompt(const MemoryEntry& entry, const MemoryPromptContext& context,
                              std::string_view hint);
double score_entry_for_prompt(const MemoryEntry& entry, const MemoryPromptContext& context,
                              std::string_view hint, const BigramSet& hint_pairs, double decay_days);

}  // namespace memory
