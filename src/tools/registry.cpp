// The tool lists offered to models and the synchronous dispatch of one tool call.
#include "character/character.hpp"
#include "config/unified.hpp"
#include "plan_mode/plan_mode.hpp"
#include "platform/programs.hpp"
#include "tools/fs_tools.hpp"
#include "tools/helpers.hpp"
#include "tools/mac_tools.hpp"
#include "tools/system_tools.hpp"
#include "tools/tools.hpp"
#include "util/text.hpp"
#include "util/excerpt.hpp"

namespace tools {

namespace {

// `write_todos`: the plan list's summary, or the reading error, as a tool result.
ToolResult exec_write_todos(std::string_view arguments) {
    auto outcome = plan_mode::write_todos_outcome(arguments);
    if (!outcome.ok()) return ToolResult::fail(outcome.error());
    return ToolResult::ok(std::move(outcome).value());
}

const ToolExecutionContext& or_empty(const std::optional<ToolExecutionContext>& context) {
    static const ToolExecutionContext empty;
    return context ? *context : empty;
}

}  // namespace

bool tool_requires_approval(std::string_view name) {
    for (const auto& t : tool_catalogue())
        if (t.name == name) return t.requires_approval;
    return true;
}

namespace {

// `osascript_found` keeps the search once made, so one list looks for the program once.
bool available_with(std::string_view name, const config::unified::GeneralConfig& general,
                    std::optional<bool>& osascript_found) {
    if (name.starts_with("mac_")) {
        if (!osascript_found) osascript_found = platform::find_program("osascript").has_value();
        return *osascript_found;
    }
    if (name == "web_search" || name == "web_fetch") return general.web_search_enabled;
    if (name == "execute_code") return general.sandbox_enabled;
    return true;
}

}  // namespace

std::vector<ToolDefinition> resolve_tool_definitions(ToolAccessMode mode) {
    std::vector<ToolDefinition> out;
    if (mode == ToolAccessMode::None) return out;
    const auto config = config::unified::load_shared_config();
    std::optional<bool> osascript_found;
    for (const auto& t : tool_catalogue()) {
        if (mode != ToolAccessMode::All && t.requires_approval) continue;
        if (available_with(t.name, config->general, osascript_found)) out.push_back(t);
    }
    return out;
}

bool tool_available(std::string_view name, const config::unified::GeneralConfig& general) {
    std::optional<bool> osascript_found;
    return available_with(name, general, osascript_found);
}

std::vector<app::Json> tools_for_openai_filtered(ToolAccessMode mode) {
    std::vector<app::Json> out;
    for (const auto& t : resolve_tool_definitions(mode))
        out.push_back(app::Json{{"type", "function"},
                                {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    return out;
}

std::vector<app::Json> tools_for_anthropic_filtered(ToolAccessMode mode) {
    std::vector<app::Json> out;
    for (const auto& t : resolve_tool_definitions(mode))
        out.push_back(app::Json{{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    return out;
}

std::vector<app::Json> tools_for_gemini_filtered(ToolAccessMode mode) {
    app::Json declarations = app::Json::array();
    for (const auto& t : resolve_tool_definitions(mode))
        declarations.push_back(app::Json{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    app::Json wrapper = app::Json::object();
    wrapper["functionDeclarations"] = std::move(declarations);
    return {std::move(wrapper)};
}

ToolResult exec_read_character_memory_detail(const app::Json& args, const ToolExecutionContext& context) {
    const app::Json* slug = args.is_object() && args.contains("slug") ? &args["slug"] : nullptr;
    if (slug == nullptr || !slug->is_string() || util::is_blank(slug->get<std::string>()))
        return ToolResult::fail("参数 slug 不能为空");
    std::string text = slug->get<std::string>();
    if (text.find('\0') != std::string::npos) return ToolResult::fail("参数 slug 不能包含空字符（U+0000）");
    std::string character = context.character_id && !context.character_id->empty() ? *context.character_id : "vexalo";
    auto note = character::read_character_memory_detail(character, util::trim(text));
    if (!note) return ToolResult::fail(note.error());
    return ToolResult::ok(std::move(*note));
}

ToolResult execute_tool(std::string_view name, std::string_view arguments, const std::optional<ToolExecutionContext>& context) {
    app::Json args;
    try {
        args = app::Json::parse(arguments);
    } catch (const std::exception& e) {
        return ToolResult::fail(std::string("解析工具参数失败: ") + e.what());
    }
    const ToolExecutionContext& ctx = or_empty(context);
    using namespace fs_tools;
    using namespace system_tools;
    if (name == "list_directory") return exec_list_directory(args, ctx);
    if (name == "read_file") return exec_read_file(args, ctx);
    if (name == "get_file_info") return exec_get_file_info(args, ctx);
    if (name == "read_clipboard") return exec_read_clipboard();
    if (name == "get_system_info") return exec_get_system_info();
    if (name == "take_screenshot") return exec_take_screenshot(args, ctx);
    if (name == "list_skills") return exec_list_skills();
    if (name == "load_skill") return exec_load_skill(args);
    if (name == "read_character_memory_detail") return exec_read_character_memory_detail(args, ctx);
    if (name == "write_file") return exec_write_file(args, ctx);
    if (name == "update_file") return exec_update_file(args, ctx);
    if (name == "update_file_by_range") return exec_update_file_by_range(args, ctx);
    if (name == "create_directory") return exec_create_directory(args, ctx);
    if (name == "delete_entry") return exec_delete_entry(args, ctx);
    if (name == "move_entry") return exec_move_entry(args, ctx);
    if (name == "copy_entry") return exec_copy_entry(args, ctx);
    if (name == "run_command") return exec_run_command(args, ctx);
    if (name == "write_clipboard") return exec_write_clipboard(args);
    if (name == "write_todos") return exec_write_todos(arguments);
    if (name == "mac_get_frontmost_app") return mac_tools::exec_mac_get_frontmost_app();
    if (name == "mac_list_menu_items") return mac_tools::exec_mac_list_menu_items(args);
    if (name == "mac_open_app") return mac_tools::exec_mac_open_app(args);
    if (name == "mac_click_menu_item") return mac_tools::exec_mac_click_menu_item(args);
    if (name == "mac_send_keystroke") return mac_tools::exec_mac_send_keystroke(args);
    if (name == "web_search" || name == "web_fetch" || name == "execute_code")
        return ToolResult::fail(std::string(name) + " 为异步工具，由 Agent 运行时托管执行");
    if (name == "call_pet" || name == "ask_clarification")
        return ToolResult::fail(std::string(name) + " 由 Agent 运行时托管执行，不支持在通用工具入口直接调用");
    return ToolResult::fail("未知工具: " + util::excerpt(name));
}

}  // namespace tools
