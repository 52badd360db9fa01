// The tool lists offered to models and the synchronous dispatch of one tool call.
#include "character/character.hpp"
#include "config/unified.hpp"
#include "file_manager/file_manager.hpp"
#include "platform/programs.hpp"
#include "tools/tools.hpp"
#include "util/excerpt.hpp"
#include "util/text.hpp"

namespace tools {

namespace {

// Decides which tools a model is offered, in what JSON shape, and runs one synchronous call. An
// offer starts from the tool table, drops rows by access mode, settings and a missing program, and
// is then written in the form of the chosen protocol; turn_tool_offer also drops plan-only tools
// outside plan mode. A call goes the other way: its name is looked up in the same table, its
// argument text is parsed, and the row's own function gets both. Rows without such a function are
// answered with a refusal, as the agent runtime runs them.
const ToolExecutionContext& or_empty(const std::optional<ToolExecutionContext>& context) {
    static const ToolExecutionContext empty;
    return context ? *context : empty;
}

}  // namespace

// An unknown name counts as needing approval, so a missing row cannot skip the question.
bool tool_requires_approval(std::string_view name) {
    const ToolRow* row = find_tool(name);
    return row == nullptr || row->definition.requires_approval;
}

namespace {

// `osascript_found` keeps the search once made, so one list looks for the program once.
bool available_with(const ToolRow& row, const config::unified::GeneralConfig& general,
                    std::optional<bool>& osascript_found) {
    switch (row.offer) {
        case ToolOffer::NeedsOsascript:
            // The optional tells "not searched yet" from "searched and absent". A plain bool would
            // repeat the search for each such row after a miss.
            if (!osascript_found) osascript_found = platform::find_program("osascript").has_value();
            return *osascript_found;
        case ToolOffer::WebSearchSwitch:
            return general.web_search_enabled;
        case ToolOffer::SandboxSwitch:
            return general.sandbox_enabled;
        case ToolOffer::Always:
            break;
    }
    return true;
}

}  // namespace

std::vector<ToolDefinition> resolve_tool_definitions(ToolAccessMode mode) {
    std::vector<ToolDefinition> out;
    if (mode == ToolAccessMode::None) return out;
    const auto config = config::unified::load_shared_config();
    std::optional<bool> osascript_found;
    for (const ToolRow& row : tool_table()) {
        // Every mode that gets here other than All keeps only the tools that need no approval.
        if (mode != ToolAccessMode::All && row.definition.requires_approval) continue;
        if (available_with(row, config->general, osascript_found)) out.push_back(row.definition);
    }
    return out;
}

// An unknown name counts as available here; execute_tool is where it is refused as unknown.
bool tool_available(std::string_view name, const config::unified::GeneralConfig& general) {
    const ToolRow* row = find_tool(name);
    if (row == nullptr) return true;
    std::optional<bool> osascript_found;
    return available_with(*row, general, osascript_found);
}

// Anthropic gets flat objects with the schema under "input_schema", and any protocol other than
// Gemini and Anthropic gets the "function" wrapping. For these the result has one element per
// definition.
std::vector<app::Json> tools_in_wire_form(config::types::ApiProtocol protocol,
                                          const std::vector<ToolDefinition>& definitions) {
    using config::types::ApiProtocol;
    std::vector<app::Json> out;
    // Gemini takes all declarations inside one object, so three tools give a vector of one
    // element. An empty list still gives that one object, with an empty array in it.
    if (protocol == ApiProtocol::Gemini) {
        app::Json declarations = app::Json::array();
        for (const auto& t : definitions)
            declarations.push_back(
                app::Json{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
        app::Json wrapper = app::Json::object();
        wrapper["functionDeclarations"] = std::move(declarations);
        out.push_back(std::move(wrapper));
        return out;
    }
    for (const auto& t : definitions) {
        if (protocol == ApiProtocol::Anthropic) {
            out.push_back(
                app::Json{{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
        } else {
            out.push_back(app::Json{
                {"type", "function"},
                {"function",
                 {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
        }
    }
    return out;
}

std::vector<app::Json> tools_for_openai_filtered(ToolAccessMode mode) {
    return tools_in_wire_form(config::types::ApiProtocol::OpenAI, resolve_tool_definitions(mode));
}

std::vector<app::Json> tools_for_anthropic_filtered(ToolAccessMode mode) {
    return tools_in_wire_form(config::types::ApiProtocol::Anthropic, resolve_tool_definitions(mode));
}

std::vector<app::Json> tools_for_gemini_filtered(ToolAccessMode mode) {
    return tools_in_wire_form(config::types::ApiProtocol::Gemini, resolve_tool_definitions(mode));
}

std::vector<app::Json> turn_tool_offer(config::types::ApiProtocol protocol, ToolAccessMode mode,
                                       bool plan_mode) {
    // Returning early keeps the offer truly empty; the Gemini form would otherwise hold a wrapper
    // without declarations.
    if (mode == ToolAccessMode::None) return {};
    std::vector<ToolDefinition> definitions = resolve_tool_definitions(mode);
    if (!plan_mode)
        std::erase_if(definitions, [](const ToolDefinition& t) {
            // The plan-mode flag sits on the row, so each definition is looked up again by name.
            // One without a row is kept.
            const ToolRow* row = find_tool(t.name);
            return row != nullptr && row->plan_mode_only;
        });
    return tools_in_wire_form(protocol, definitions);
}

// The slug must be a string that is not blank and holds no NUL; it is trimmed before the lookup.
ToolResult exec_read_character_memory_detail(const app::Json& args, const ToolExecutionContext& context) {
    const app::Json* slug = args.is_object() && args.contains("slug") ? &args["slug"] : nullptr;
    if (slug == nullptr || !slug->is_string() || util::is_blank(slug->get<std::string>()))
        return ToolResult::fail("参数 slug 不能为空");
    std::string text = slug->get<std::string>();
    if (text.find('\0') != std::string::npos) return ToolResult::fail("参数 slug 不能包含空字符（U+0000）");
    // An empty character id is treated like a missing one, and both read the default character's
    // notes.
    std::string character = context.character_id && !context.character_id->empty() ? *context.character_id : "vexalo";
    auto note = character::read_character_memory_detail(character, util::trim(text));
    if (!note) return ToolResult::fail(note.error());
    return ToolResult::ok(std::move(*note));
}

// Failures come back as a ToolResult: bad JSON is reported before the name is looked up, so a call
// wrong in both ways gets the parse error. Approval and the offer's settings are not looked at
// here.
ToolResult execute_tool(std::string_view name, std::string_view arguments, const std::optional<ToolExecutionContext>& context) {
    app::Json args;
    try {
        args = app::Json::parse(arguments);
    } catch (const std::exception& e) {
        return ToolResult::fail(std::string("解析工具参数失败: ") + e.what());
    }
    const ToolRow* row = find_tool(name);
    if (row == nullptr) return ToolResult::fail("未知工具: " + util::excerpt(name));
    if (row->run != nullptr) {
        // The paths approved for this call alone count as allowed on this thread while it runs.
        file_manager::CallAllowance allowance(context ? context->once_allowed_paths
                                                      : std::vector<std::filesystem::path>{});
        // The function gets the parsed arguments and the raw text. `allowance` lives until this
        // return is done, so the call's own paths are allowed for exactly that long.
        return row->run(args, arguments, or_empty(context));
    }
    switch (row->run_by) {
        case ToolRun::WebSearch:
        case ToolRun::WebFetch:
        case ToolRun::Sandbox:
            return ToolResult::fail(std::string(name) + " 为异步工具，由 Agent 运行时托管执行");
        default:
            break;
    }
    return ToolResult::fail(std::string(name) + " 由 Agent 运行时托管执行，不支持在通用工具入口直接调用");
}

}  // namespace tools
