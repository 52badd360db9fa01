#pragma once
// AppleScript through osascript, and the macOS application-control tools.
#include <chrono>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "tools/tools.hpp"
#include "util/result.hpp"

namespace tools::mac_tools {

// The trimmed output of the script, or the failure message ("AppleScript 执行失败: …") ready for a
// failed ToolResult. User texts reach the script only as its argument list.
util::Result<std::string> run_macos_applescript(const std::string& script,
                                                const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit);
std::string enrich_macos_permission_hint(const std::string& text);

// The application-control tools. Each checks its arguments, runs one fixed script of its own with
// the user's texts as the script's arguments, and answers in a short Chinese sentence.
ToolResult exec_mac_open_app(const app::Json& args);
ToolResult exec_mac_send_keystroke(const app::Json& args);
ToolResult exec_mac_click_menu_item(const app::Json& args);
ToolResult exec_mac_list_menu_items(const app::Json& args);
ToolResult exec_mac_get_frontmost_app();

}  // namespace tools::mac_tools
