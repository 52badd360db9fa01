#pragma once
// The stored segments of an agent answer (text runs and tool calls, in the order they happened) and
// the extra keys of the stored assistant line: "segments", the usage totals and the model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"

namespace engine {

struct PersistedToolCallResult {
    bool success = false;
    std::string output;
    std::optional<std::string> error;
};

struct PersistedToolCallInfo {
    std::string request_id;
    std::string call_id;
    std::string name;
    std::string arguments;
    std::string status;  // "pending", "executing", "done", "rejected"
    bool requires_approval = false;
    std::optional<std::string> rejected_reason;
    std::optional<std::uint64_t> rejected_timeout_secs;
    std::optional<PersistedToolCallResult> result;
    bool collapsed = false;
    app::Json pet_tools;  // a `call_pet` call: the pet's own tool calls (an array), else null
};

struct PersistedAssistantSegment {
    std::string segment_id;
    std::string type;     // "text" or "tool-call"
    std::string content;  // text segments
    std::optional<PersistedToolCallInfo> tool_call;
};

using Segments = std::vector<PersistedAssistantSegment>;

// The flags of the calls below, named at their call sites.
inline constexpr bool kNeedsApproval = true;
inline constexpr bool kNoApproval = false;
inline constexpr bool kSucceeded = true;
inline constexpr bool kFailed = false;

void append_persisted_text_segment(Segments& segments, std::string_view text);
void upsert_persisted_tool_call(Segments& segments, const std::string& request_id, const std::string& call_id,
                                const std::string& name, const std::optional<std::string>& arguments,
                                bool requires_approval);
// Keeps a pet's own tool calls with the `call_pet` call they ran under.
void persist_pet_tool_calls(Segments& segments, const std::string& request_id, const std::string& call_id,
                            app::Json pet_tools);
void persist_tool_result_segment(Segments& segments, const std::string& request_id,
                                 const std::string& call_id, const std::string& name, bool success,
                                 const std::string& output, const std::optional<std::string>& error);
void persist_tool_rejected_segment(Segments& segments, const std::string& request_id,
                                   const std::string& call_id, const std::string& reason,
                                   std::optional<std::uint64_t> timeout_secs);
std::string fallback_tool_call_name(std::string_view name);

app::Json segment_json(const PersistedAssistantSegment& segment);
// Whether the list holds a tool call: only then is it stored (text segments alone are not).
bool has_tool_call_segment(const Segments& segments);
// {"segments": [...]} when the list holds a tool call; nothing for an answer of plain text.
std::optional<app::Json> build_persisted_assistant_segments_extra(const Segments& segments);
std::optional<app::Json> merge_usage_tokens_into_extra(std::optional<app::Json> extra,
                                                       std::optional<std::uint64_t> prompt_tokens,
                                                       std::optional<std::uint64_t> completion_tokens,
                                                       const std::optional<std::string>& model);

}  // namespace engine
