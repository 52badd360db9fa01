#pragma once
// The agent's tools: the catalogue offered to models, the synchronous dispatch of one tool call,
// and the path pre-check that tells the engine which folders a call needs authorised.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"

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

// The tools offered to models, in their fixed order; read-only, shared by every thread.
const std::vector<ToolDefinition>& tool_catalogue();
std::vector<ToolDefinition> all_tool_definitions();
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

ToolResult execute_tool(std::string_view name, std::string_view arguments,
                        const std::optional<ToolExecutionContext>& context = std::nullopt);
ToolResult exec_read_character_memory_detail(const app::Json& args, const ToolExecutionContext& context);

struct ToolPathAccessRequirement {
    enum Kind { None, NeedsAuthorization, Error } kind = None;
    std::vector<std::filesystem::path> directories;  // NeedsAuthorization
    std::string message;                             // Error
};

ToolPathAccessRequirement detect_tool_path_access_requirement(std::string_view name, std::string_view arguments,
                                                              const std::optional<ToolExecutionContext>& context);

}  // namespace tools
