#pragma once
// The agent's tools: one table row per tool holding all that the program knows of it (what the
// model is sent, how a call runs, which arguments are paths to check, the approval rule, where it
// may be offered), the lists offered to models, the synchronous dispatch of one tool call, and the
// path pre-check that tells the engine which folders a call needs authorised.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "config/types.hpp"

namespace config::unified {
struct GeneralConfig;
}

namespace tools {

struct ToolDefinition {
    std::string name;
    std::string description;
    app::Json parameters;  // JSON Schema of the arguments
    bool requires_approval = false;
};

struct ToolExecutionContext {
    std::optional<std::string> working_directory;
    std::optional<std::string> character_id;  // absent or empty: the default character "vexalo"
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    // The user approved this call reaching a loopback or private address (or the mode asks nothing).
    bool local_network_approved = false;
    // The user approved this very call on its card. A command without one (an auto mode, an
    // allowed-command rule, a run-scoped approval, a pet's unasked call) sees the file system
    // read-only but for the authorised folders, the working folder and the temporary folders.
    bool approved_on_card = false;
    // Paths the user allowed for this call only (ToolPathAccessRequirement::once_paths of an
    // approved call); allowed while the call runs, never stored.
    std::vector<std::filesystem::path> once_allowed_paths;
};

struct ToolResult {
    std::string output;
    std::optional<std::string> error;
    bool success = true;

    static ToolResult ok(std::string text) { return {std::move(text), std::nullopt, true}; }
    static ToolResult fail(std::string message) { return {"", std::move(message), false}; }
};

// Characters of page text `web_fetch` returns; its description names the same number.
inline constexpr std::size_t kWebFetchMaxChars = 8192;

enum class ToolAccessMode { All, ReadOnly, None };

// How a call of the tool runs.
enum class ToolRun {
    Pool,           // `run`, on the pool for blocking work, under the hard time limit
    PlanList,       // the turn keeps the plan list; `run` gives the call's result
    Clarification,  // the engine asks the user and waits for the answer
    Pet,            // the engine runs a pet sub-agent
    WebSearch,      // the engine awaits these three, each with its own limits
    WebFetch,
    Sandbox,
};

// Where the tool may be offered at all (see tool_available).
enum class ToolOffer { Always, NeedsOsascript, WebSearchSwitch, SandboxSwitch };

// How the engine decides whether a call waits for the user, beside the row's `requires_approval`.
enum class ApprovalRule {
    Table,         // `requires_approval` alone
    ShellCommand,  // a shell command: confinement, the danger test, protected roots, the allowed rules
    LocalFetch,    // a fetch of a loopback or private address waits in every asking mode
    WritesPath,    // with a `path` it writes a file there: it waits like write_file, and where that
                   // names an existing file in every mode
};

// An argument that names a place the call touches, checked against the authorised folders before
// the call is shown or run.
struct PathArgument {
    enum Role {
        Target,            // the place itself (the row's core-file refusal applies)
        Parent,            // a place the call creates: its nearest existing ancestor
        WorkingDirectory,  // a shell command's working folder (the session's when absent)
    };
    const char* key;
    Role role;
};

// A synchronous runner: the parsed arguments, the arguments as the model wrote them, the context.
using ToolRunner = ToolResult (*)(const app::Json& args, std::string_view arguments,
                                  const ToolExecutionContext& context);

// One tool.
struct ToolRow {
    ToolDefinition definition;  // as sent to the model
    ToolRun run_by = ToolRun::Pool;
    ToolRunner run = nullptr;  // Pool and PlanList
    std::vector<PathArgument> paths{};
    ApprovalRule approval = ApprovalRule::Table;
    ToolOffer offer = ToolOffer::Always;
    bool plan_mode_only = false;  // offered only to a turn in plan mode
    bool offered_to_pets = true;  // a pet's list holds it (when its turn's does)
    bool read_once = false;       // a successful result is replaced by a placeholder once read
    // The refusal of a Target path that is a memory file or soul.md (already in the system prompt).
    const char* core_file_refusal = nullptr;
};

// The table, in the fixed order of the lists offered to models; read-only, shared by every thread.
const std::vector<ToolRow>& tool_table();
// The row of `name` (exact); nothing for any other name.
const ToolRow* find_tool(std::string_view name);

// The tools offered to models, in their fixed order; read-only, shared by every thread.
const std::vector<ToolDefinition>& tool_catalogue();
std::vector<ToolDefinition> all_tool_definitions();
// True for a name the table does not hold.
bool tool_requires_approval(std::string_view name);
std::vector<ToolDefinition> resolve_tool_definitions(ToolAccessMode mode);
// Whether a tool may be offered to a model at all, on this machine and with these settings: the
// application-control tools run AppleScript and need `osascript` on the PATH (every call could only
// fail without it); web search and fetch, and code execution, follow their switches. The turn's
// list and a pet's list both ask here.
bool tool_available(std::string_view name, const config::unified::GeneralConfig& general);
std::vector<app::Json> tools_for_openai_filtered(ToolAccessMode mode);
std::vector<app::Json> tools_for_anthropic_filtered(ToolAccessMode mode);
std::vector<app::Json> tools_for_gemini_filtered(ToolAccessMode mode);
// Definitions in a protocol's wire form: Anthropic named records, one Gemini "functionDeclarations"
// record, and OpenAI "function" records for every other protocol.
std::vector<app::Json> tools_in_wire_form(config::types::ApiProtocol protocol,
                                          const std::vector<ToolDefinition>& definitions);
// A turn's offer in its route's protocol: nothing for `None`; otherwise the mode's tools without a
// plan-mode-only tool outside plan mode.
std::vector<app::Json> turn_tool_offer(config::types::ApiProtocol protocol, ToolAccessMode mode,
                                       bool plan_mode);

ToolResult execute_tool(std::string_view name, std::string_view arguments,
                        const std::optional<ToolExecutionContext>& context = std::nullopt);
ToolResult exec_read_character_memory_detail(const app::Json& args, const ToolExecutionContext& context);

struct ToolPathAccessRequirement {
    enum Kind { None, NeedsAuthorization, Error } kind = None;
    // NeedsAuthorization: the folders an approval grants for good, and those of them that lie above
    // the folder of the entry the call names (a missing file's nearest existing folder).
    std::vector<std::filesystem::path> directories;
    std::vector<std::filesystem::path> wider_directories;
    // NeedsAuthorization: paths whose folder is too wide to grant ("/", a top-level folder, the
    // home folder or above); an approval allows them for that one call only.
    std::vector<std::filesystem::path> once_paths;
    std::string message;  // Error
};

ToolPathAccessRequirement detect_tool_path_access_requirement(std::string_view name, std::string_view arguments,
                                                              const std::optional<ToolExecutionContext>& context);

}  // namespace tools
