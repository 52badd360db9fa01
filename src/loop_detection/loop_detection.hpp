#pragma once
// The loop detector of one agent turn: it fingerprints the tool calls of every model round and
// says when a round has come back often enough to warn the model, and when tool calling must stop.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

namespace llm {
struct ToolCall;
}

namespace loop_detection {

enum class LoopCheckResult { Ok, Warn, Stop };

// The lower-case hex MD5 of the round's calls "name:arguments", sorted by bytes and joined with
// "|": the order of the calls does not matter, any byte of a name or argument text does.
std::string round_fingerprint(const std::vector<llm::ToolCall>& tool_calls);

class LoopDetector {
  public:
    static constexpr std::size_t kWindow = 20;
    static constexpr std::size_t kWarnThreshold = 3;
    static constexpr std::size_t kStopThreshold = 5;

    // One call per model round that asked for tools, with all of that round's calls. Five equal
    // rounds among the last 20 stop; the third or fourth warns, once per fingerprint and turn.
    LoopCheckResult track(const std::vector<llm::ToolCall>& tool_calls);

  private:
    std::deque<std::string> history_;
    std::unordered_set<std::string> warned_;
};

}  // namespace loop_detection
