#pragma once
// The working state of one streamed turn, shared by the files of the turn (set-up and rounds,
// tool calls), split by how it changes: the input, read-only once prepared, and the progress the
// round loop changes. Owned by the turn's thread; only the cancellation receiver and the tool stop
// flag are seen by other threads.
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
#include "engine/events.hpp"
#include "engine/segments.hpp"
#include "engine/sink.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn_text.hpp"
#include "llm/llm.hpp"
#include "loop_detection/loop_detection.hpp"
#include "plan_mode/plan_mode.hpp"
#include "session/task.hpp"
#include "summarization/summarization.hpp"
#include "tools/tools.hpp"

namespace engine {

inline constexpr std::string_view kLogTarget = "vexalo_work_lib::commands::chat_stream";

// Set once while the turn is prepared; the rounds, their tool calls and the endings only read it.
// Besides the turn's own values it holds what the turn shares with its caller and other threads:
// the caller's event sink and the stop signal.
struct TurnInput {
    explicit TurnInput(TurnSink& turn_sink) : sink(turn_sink) {}
    TurnInput(const TurnInput&) = delete;
    TurnInput& operator=(const TurnInput&) = delete;

    TurnSink& sink;  // the caller's, outliving the turn
    llm::CancelReceiver cancel;
    app::AppHandle app;
    std::string request_id;
    const ChatAssistantRequest* request = nullptr;
    ValidatedChatInput input;
    std::filesystem::path workspace;
    std::string workspace_text;
    std::optional<character::CharacterConfig> character;
    ChatRequestSetup setup;
    llm::ResolvedEndpoint route;
    std::optional<std::string> model_name;
    summarization::SummarizationConfig summarization;
    std::uint32_t approval_timeout_secs = 60;
    std::uint64_t max_tool_rounds = 1;
    std::vector<character::pets::PetAgentItem> pets;
    llm::ToolDefinitions tools;
    // `tools` as every round's request carries them, written once (empty without tools).
    std::string written_tools;
    // The names in `tools`: a call naming anything else is refused unrun, whatever the model says.
    std::unordered_set<std::string> offered_tools;
    tools::ToolAccessMode tool_access = tools::ToolAccessMode::All;
    bool plan_mode = false;

    bool agent() const { return input.mode == "agent"; }
};

// Changed by the round loop and the tool calls of its rounds, nothing else. The preparation gives
// its start (the conversation, the trace with its set-up step, the tools' context); the round loop
// owns it from there.
struct TurnProgress {
    std::vector<llm::ChatMessage> conversation;
    std::vector<std::string> reply_parts;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    Segments segments;
    std::string round_text;          // what the current round has streamed so far
    PendingStreamText pending_text;  // streamed text not yet sent to the page
    std::optional<std::chrono::steady_clock::time_point> last_send;
    std::uint64_t tool_rounds = 0;
    std::uint64_t summary_requests = 0;  // summaries asked for mid-turn, each a step of the limit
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
    debug_trace::TraceCollector trace{false, "", ""};
    // The tool jobs' stop flag in here is seen by the job threads.
    tools::ToolExecutionContext tool_context;
    // An agent turn's running task, on its way to the disk while the rounds run; the ending waits
    // for it before it writes the records again.
    session::StartedTask started_task;
};

// Where a round's tool calls leave the turn: on to the next round, or at an ending. `Answered`
// ends with the text so far (a stopped loop, every call refused), `Stopped` by the user, and
// `RoundLimit` at the limit of tool rounds.
enum class RoundNext { NextRound, Answered, Stopped, RoundLimit };

// Handles every tool call of one model round (loop guard, round limit, approvals, runs).
RoundNext handle_tool_calls(const TurnInput& turn, TurnProgress& progress, const std::string& round_text,
                            const std::vector<llm::ToolCall>& calls);

llm::ChatMessage tool_message(const std::string& call_id, std::string content);

}  // namespace engine
