#pragma once
// Shell commands, the clipboard, system information, screenshots and the installed skills.
#include "app/json.hpp"
#include "tools/tools.hpp"

namespace tools::system_tools {

ToolResult exec_run_command(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_read_clipboard();
ToolResult exec_write_clipboard(const app::Json& args);
ToolResult exec_get_system_info();
ToolResult exec_take_screenshot(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_list_skills();
ToolResult exec_load_skill(const app::Json& args);

}  // namespace tools::system_tools
