#pragma once
// The working state of one streamed turn, shared by the files of the turn (set-up and rounds,
// tool calls). Owned by the turn's thread; only the cancellation receiver and the tool stop flag
// are seen by other threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/args.hpp"
#include "character/character.hpp"
#include "character/pet_agents.hpp"
#include "debug_trace/debug_trace.hpp"
#include "engine/chat.hpp"
#include "engine/segments.hpp"
#include "engine/sink.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn_helpers.hpp"
#include "llm/llm.hpp"
#include "loop_detection/loop_detection.hpp"
#include "plan_mode/plan_mode.hpp"
#include "summarization/summarization.hpp"
#include "tools/tools.hpp"

namespace engine {

inline constexpr std::string_view kLogTarget = "vexalo_work_lib::commands::chat_stream";

// Set once while the turn is prepared; the rounds only read it.
struct TurnInput {
    app::AppHandle app;
    std::string request_id;
    const ChatAssistantRequest* request = nullptr;
    ValidatedChatInput input;
    std::filesystem::path workspace;
    std::string workspace_text;
    std::optional<character::CharacterConfig> character;
    ChatRequestSetup setup;
    llm::RoleEndpointConfig route;
    std::optional<std::string> model_name;
    summarization::SummarizationConfig summarization;
    std::uint32_t approval_timeout_secs = 60;
    std::uint64_t max_tool_rounds = 1;
    std::vector<pets::PetAgentItem> pets;
    llm::ToolDefinitions tools;
    // The names in `tools`: a call naming anything else is refused unrun, whatever the model says.
    std::unordered_set<std::string> offered_tools;
    tools::ToolAccessMode tool_access = tools::ToolAccessMode::All;
    bool plan_mode = false;

    bool agent() const { return input.mode == "agent"; }
};

// Changed by the round loop and the tool calls of its rounds, nothing else.
struct TurnProgress {
    std::vector<llm::ChatMessage> conversation;
    std::vector<std::string> reply_parts;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    Segments segments;
    std::string round_text;  // what the current round has streamed so far
    std::string pending_text;
    std::optional<std::chrono::steady_clock::time_point> last_send;
    std::uint64_t tool_rounds = 0;
    std::unordered_set<std::string> used_call_ids;
    loop_detection::LoopDetector loop_detector;
    std::vector<plan_mode::TodoItem> todos;
    // Loaded skill texts waiting to be replaced by their placeholder, keyed by the tool call whose
    // message holds them: positions shift when the history is summarised, call ids do not.
    struct KeptToolOutput {
        std::string call_id;
        std::string placeholder;
    };
    std::vector<KeptToolOutput> transient_outputs;
    bool cancelled = false;
    bool round_limit_reached = false;
};

// One turn: its input, its progress, and what it shares with the caller and other threads (the
// event sink, the stop signal, the trace, the tool jobs' stop flag).
struct Turn : TurnInput, TurnProgress {
    explicit Turn(TurnSink& turn_sink) : sink(turn_sink) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    TurnSink& sink;  // the caller's, outliving the turn
    llm::CancelReceiver cancel;
    debug_trace::TraceCollector trace{false, "", ""};
    tools::ToolExecutionContext tool_context;

    bool stop_requested() const { return cancelled || cancel.get(); }
};

enum class RoundNext { NextRound, End };

// Handles every tool call of one model round (loop guard, round limit, approvals, runs). End means
// that an ending follows; the flags of the turn say which.
RoundNext handle_tool_calls(Turn& turn, const std::string& round_text,
                            const std::vector<llm::ToolCall>& calls);

llm::ChatMessage tool_message(const std::string& call_id, std::string content);

}  // namespace engine
