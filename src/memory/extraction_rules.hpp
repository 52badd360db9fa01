#pragma once
// The word rules of learning from a turn, exposed for tests: the fact a user message yields, if
// any, and the thresholds actually used for a configuration.
#include <optional>
#include <string>
#include <vector>

#include "memory/addon.hpp"

namespace memory {

struct AutoMemoryCandidate {
    std::string title;
    std::string content;
    std::vector<std::string> tags;
    std::string memory_type;
    std::string scope;
    std::optional<std::string> workspace_id;
    double salience = 0;
    double confidence = 0;
};

// Nothing for a mode other than "chat"/"agent", a blank side, fewer than 8 characters, a
// question, or a message without a trigger word.
std::optional<AutoMemoryCandidate> candidate_from_turn(const MemoryTurnContext& context);

struct ExtractionThresholds {
    double similarity = 0.68;  // merge into an auto entry at least this similar
    double conflict = 0.35;    // related (for contradiction) above this similarity
};
// Clamped to [0.3, 0.95] and [0.1, 0.9]; a value that is not finite gives its default.
ExtractionThresholds extraction_thresholds(double similarity, double conflict);

}  // namespace memory
