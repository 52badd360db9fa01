#pragma once
// The pet sub-agent tool `call_pet`: a configured pet runs the sub-task in its own conversation
// with its own model, may call agent tools itself and ask the user one question at a time, and
// hands its reply back as the tool's output. Its exchanges are kept in a hidden session per main
// session and pet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "app/json.hpp"
#include "character/pet_agents.hpp"
#include "config/types.hpp"
#include "config/unified.hpp"
#include "engine/sink.hpp"
#include "llm/llm.hpp"
#include "tools/tools.hpp"

namespace engine {

// ---- the pure rules of a pet run ---------------------------------------------------------------

// The form in which pet ids are compared: the cleaned pet id, lower case. Empty when nothing is left.
std::string normalize_pet_lookup_id(std::string_view raw);

// "pet_<parent>_<pet>" from the parent's id characters [A-Za-z0-9_-] and the pet's lookup id; a
// candidate over 128 characters becomes "pet_<parent:48>_<pet:32>_<siphash-1-3 hex>". Stable across
// runs and processes.
std::string build_pet_tool_session_id(std::string_view parent_session_id, std::string_view pet_id);

// The pet's own model when its binding is complete and resolves; otherwise a copy of the turn's.
llm::ResolvedEndpoint resolve_pet_tool_endpoint(const std::string& role, const character::pets::PetAgentItem& pet,
                                                const config::types::ProviderStore& providers,
                                                const llm::ResolvedEndpoint& main_endpoint);

// The tools a pet may call, in table order: the turn's own offer (`turn_access`) without the rows
// not offered to pets (call_pet, load_skill, list_skills, write_todos, ask_clarification), and
// without what the turn could not be offered either (tools::tool_available: the application-control tools
// without `osascript`, the web tools when web search is off, execute_code when the sandbox is off).
std::vector<tools::ToolDefinition> pet_tool_definitions(
    tools::ToolAccessMode turn_access = tools::ToolAccessMode::All);

// Those tools in the protocol's wire form; nothing for "openai_response" or when none is left.
std::optional<std::vector<app::Json>> pet_tools_json(
    config::types::ApiProtocol protocol, tools::ToolAccessMode turn_access = tools::ToolAccessMode::All);

// The last `limit` user and assistant messages of the pet session, contents trimmed; lines without
// text and other roles are skipped.
std::vector<llm::ChatMessage> collect_pet_tool_history_messages(std::string_view session_id,
                                                                std::size_t limit);

// Trimmed; over `max_chars` characters it is cut there and `notice` appended.
std::string truncate_text_with_notice(std::string_view text, std::size_t max_chars, std::string_view notice);

// The trimmed text between the first "[PET_CLARIFY]" and the first "[/PET_CLARIFY]" after it;
// nothing when a marker is missing or the question is blank.
std::optional<std::string> extract_pet_clarification(std::string_view answer);

// ---- the run ------------------------------------------------------------------------------------

// How the turn lets its pets use tools: the pet's calls pass the same access check and approval as
// the turn's own calls, and only the tools it offered the pet run.
struct PetToolPolicy {
    tools::ToolAccessMode turn_access = tools::ToolAccessMode::All;
    std::string approval_mode = "auto_read";
    config::unified::GeneralConfig general;
    std::uint32_t approval_timeout_secs = 60;
    // The turn's session working folder: the pet's files and commands land where the turn's do and
    // are judged against the same folders.
    std::optional<std::string> working_directory;
};

struct PetToolCallRequest {
    std::string request_id;
    std::string call_id;
    std::string arguments;
    std::vector<character::pets::PetAgentItem> pets;
    std::string session_id;
    std::string role;
    app::AppHandle app;
    TurnSink* sink = &page_sink();  // the turn's, where the pet's events go
    config::types::ProviderStore providers;
    llm::ResolvedEndpoint main_endpoint;
    llm::CancelReceiver cancel;
    PetToolPolicy policy;
    // When set, receives the pet's own tool calls as the live card shows them, in call order:
    // {toolCallId, toolName, toolArguments, status, requiresApproval, approval?, success?, output?,
    // error?}, so the turn can store them with its `call_pet` call.
    app::Json* sub_tools = nullptr;
};

// Runs one `call_pet` call to its end; blocks the caller (the turn's task). Success: the output is
// {"pet_id","pet_name","pet_session_id","model","reply"}; every failure has an empty output and
// its error text. The turn's stop reaches the run through `cancel`.
tools::ToolResult execute_call_pet_tool(const PetToolCallRequest& request);

}  // namespace engine
