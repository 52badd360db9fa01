// The AppleScript runner with its permission hint.
#include "tools/mac_tools.hpp"

#include "platform/platform.hpp"
#include "tools/helpers.hpp"
#include "util/text.hpp"

namespace tools::mac_tools {

util::Result<std::string> run_macos_applescript(const std::string& script, const std::vector<std::string>& args,
                                                std::chrono::nanoseconds limit) {
    platform::ProgramStart start{"osascript", {"-l", "AppleScript", "-e", script}, std::nullopt};
    for (const auto& a : args) start.args.push_back(a);
    auto run = helpers::run_command_with_timeout_and_cancel(start, limit, nullptr);
    if (!run) return util::err("AppleScript 执行失败: " + run.error());
    if (run->exit_code != 0) {
        std::string detail = util::trim_copy(run->stderr_text);
        if (detail.empty()) detail = util::trim_copy(run->stdout_text);
        if (detail.empty()) detail = "退出码: " + std::to_string(run->exit_code);
        return util::err("AppleScript 执行失败: " + enrich_macos_permission_hint(detail));
    }
    return util::trim_copy(run->stdout_text);
}

std::string enrich_macos_permission_hint(const std::string& text) {
    std::string lower = util::ascii_lower(text);
    for (const char* marker : {"not authorized", "assistive access", "not allowed", "(-1743)", "(-1719)"}) {
        if (lower.find(marker) != std::string::npos)
            return text + "\n请在「系统设置 > 隐私与安全性」中为本应用开启“自动化”和“辅助功能”权限后重试。";
    }
    return text;
}

ToolResult exec_not_available(std::string_view name) {
    return ToolResult::fail(std::string(name) + " 暂不可用：该 macOS 应用控制工具尚未在本版本中提供");
}

}  // namespace tools::mac_tools
