/*
 * Turns the page's requests into programs started on the desktop and into clipboard writes. A web
 * link must pass check_external_url before open_external_url hands its checked form to
 * run_open_command; the fixed website takes the same path after an extra comparison with its
 * expected host. A folder request is resolved to a real directory first and then goes through
 * run_open_command too, which turns the program's outcome into a status with text for the user.
 * Nothing is remembered between calls.
 */
#include "commands/desktop_cmd.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "platform/web_link.hpp"
#include "util/excerpt.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace commands::desktop_cmd {

namespace {

// The host appears again in kOfficialHost, so both change together: open_official_website_cmd
// refuses to open the address when its parsed host differs from that constant.
constexpr const char* kOfficialWebsite = "https://vexalo.work/";
constexpr const char* kOfficialHost = "vexalo.work";
// Serves twice: as the explicit hint for the file manager, and in run_open_command as the fallback
// when the caller gives no hint.
constexpr const char* kDefaultHint = "请确认应用已安装，并可通过命令行直接调用。";

util::Status open_official_website_cmd() {
    auto link = platform::parse_web_link(kOfficialWebsite);
    if (!link || link->scheme != "https" || link->host != kOfficialHost)
        return util::err("官网地址配置无效，请联系维护者修复。");
    return open_external_url(kOfficialWebsite);
}

// The target is settled before the path is looked at, so an unknown target is reported even if the
// path is empty as well. Names match exactly after trimming: " warp " is accepted, "Warp" is not,
// and a missing or blank target means the file manager.
util::Status open_working_directory_cmd(const std::string& path_arg, const std::optional<std::string>& target_arg) {
    std::string target = std::string(util::trim(target_arg.value_or("")));
    platform::OpenTarget which;
    std::string label, hint;
    if (target.empty() || target == "file_manager") {
        which = platform::OpenTarget::FileManager, label = "在 Finder 打开目录", hint = kDefaultHint;
    } else if (target == "terminal") {
        which = platform::OpenTarget::Terminal, label = "使用 Terminal 打开目录",
        hint = "请确认已安装系统 Terminal。";
    } else if (target == "warp") {
        which = platform::OpenTarget::Warp, label = "使用 Warp 打开目录", hint = "请确认已安装 Warp。";
    } else if (target == "vscode") {
        which = platform::OpenTarget::VsCode, label = "使用 VS Code 打开目录",
        hint = "请确认已安装 Visual Studio Code。";
    } else if (target == "cursor") {
        which = platform::OpenTarget::Cursor, label = "使用 Cursor 打开目录", hint = "请确认已安装 Cursor。";
    } else {
        return util::err("不支持的打开方式: " + util::excerpt(target));
    }
    std::string path(util::trim(path_arg));
    if (path.empty()) return util::err("路径不能为空");
    struct stat st;
    // stat follows symbolic links, so a link whose destination is gone also gets the "does not
    // exist" text.
    if (::stat(path.c_str(), &st) != 0)
        return util::err("路径不存在: " + util::utf8_lossy(path));
    std::error_code ec;
    // Links and ".." are resolved here, so the launched program receives an absolute path: a
    // folder given as "-x" cannot be mistaken for an option.
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return util::err("解析路径失败 " + util::utf8_lossy(path) + ": " +
                                       ec.message());
    if (!fs::is_directory(canonical, ec)) return util::err("目标不是目录: " + util::utf8_lossy(canonical.string()));
    auto command = platform::open_folder_command(platform::current_os(), which, canonical.string());
    return run_open_command(label, command, hint);
}

// Tries the exact settings page first and the general settings second. The first failure is
// dropped; the caller sees an error only if both fail, and then the second one.
util::Status open_screen_recording_settings_cmd() {
    platform::Os os = platform::current_os();
    if (run_open_command("打开系统设置（屏幕录制）", platform::screen_recording_settings_command(os)).ok()) return {};
    return run_open_command("打开系统设置", platform::system_settings_command(os),
                            std::string("请手动前往「系统设置 > 隐私与安全性 > 屏幕录制」。"));
}

util::Status write_clipboard_text_cmd(const std::string& text) {
    // Only the test trims. The text itself is written with its surrounding spaces and line breaks.
    if (util::trim(text).empty()) return util::err("文本不能为空");
    auto clipboard = platform::open_clipboard();
    if (!clipboard.ok()) return util::prefixed("初始化系统剪贴板失败: ", clipboard.take_error());
    if (auto st = (*clipboard)->write_text(text); !st.ok())
        return util::prefixed("写入系统剪贴板失败: ", st.take_error());
    return {};
}

}  // namespace

util::Status run_open_command(const std::string& label, const platform::ProgramStart& command,
                              const std::optional<std::string>& hint) {
    platform::RunOutcome r = platform::run_program(command);
    switch (r.kind) {
        case platform::RunOutcome::NotFound:
            // The hint is added only in this case, since it is about a missing program; the other
            // failures show the cause or the exit code.
            return util::err(label + "失败：未找到命令 `" + command.program + "`。" +
                             hint.value_or(kDefaultHint));
        case platform::RunOutcome::StartFailed:
            return util::err(label + "失败: " + r.cause);
        case platform::RunOutcome::Signaled:
            return util::err(label + "失败（退出码: 未知）");
        case platform::RunOutcome::Exited:
            if (r.exit_code != 0)
                return util::err(label + "失败（退出码: " + std::to_string(r.exit_code) + "）");
            return {};
    }
    return {};
}

util::Result<std::string> check_external_url(const std::string& url) {
    std::string_view trimmed = util::trim(url);
    if (trimmed.empty()) return util::err("链接不能为空");
    auto link = platform::parse_web_link(trimmed);
    if (!link) return util::err("链接格式无效");
    if (link->scheme != "http" && link->scheme != "https") return util::err("仅支持打开 http 或 https 链接");
    if (link->host.empty()) return util::err("链接缺少主机名");
    if (link->scheme == "http" && link->host != "localhost" && link->host != "127.0.0.1" &&
        link->host != "[::1]")
        return util::err("出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost");
    return link->serialized;
}

util::Status open_external_url(const std::string& url) {
    auto link = VX_TRY(check_external_url(url));
    return run_open_command("打开链接", platform::open_url_command(platform::current_os(), link));
}

}  // namespace commands::desktop_cmd

namespace commands {

// Each args list follows the parameter order of its function, and its strings are the argument
// names the page must send.
void register_desktop_commands(app::CommandTable& t) {
    using namespace app::arg;
    using app::args;
    namespace dc = desktop_cmd;
    t.add_sync("open_external_url_cmd", args(text("url")), dc::open_external_url);
    t.add_sync("open_official_website_cmd", args(), dc::open_official_website_cmd);
    t.add_sync("open_working_directory_cmd", args(text("path"), opt_text("target")), dc::open_working_directory_cmd);
    t.add_sync("open_macos_screen_recording_settings_cmd", args(), dc::open_screen_recording_settings_cmd);
    t.add_sync("write_clipboard_text_cmd", args(text("text")), dc::write_clipboard_text_cmd);
}

}  // namespace commands
