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
util::Result<std::string> run_macos_applescript(const std::string& script, const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit);
std::string enrich_macos_permission_hint(const std::string& text);

// The application-control executors are not part of this build yet: each call answers that the
// tool is not available, never a pretended success.
ToolResult exec_not_available(std::string_view name);

}  // namespace tools::mac_tools
