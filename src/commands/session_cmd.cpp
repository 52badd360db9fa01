#include "commands/session_cmd.hpp"
#include "home/home.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "engine/chat.hpp"
#include "config/settings.hpp"
#include "platform/web_link.hpp"
#include "session/task.hpp"
#include "util/excerpt.hpp"

namespace fs = std::filesystem;
using app::OrderedJson;

namespace commands::session_cmd {

namespace {

constexpr const char* kOfficialWebsite = "https://vexalo.work/";
constexpr const char* kOfficialHost = "vexalo.work";
constexpr const char* kDefaultHint = "请确认应用已安装，并可通过命令行直接调用。";

bool is_pet_session(const std::string& id) {
    return id.size() >= 4 && id.compare(0, 4, "pet_") == 0;
}

std::string lossy(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

util::Result<std::vector<SessionListItem>> list_sessions(std::optional<std::uint32_t> limit,
                                                        std::optional<std::uint32_t> cursor,
                                                        const std::optional<std::string>& character_id) {
    std::uint32_t size = std::clamp<std::uint32_t>(limit.value_or(80), 1, 500);
    std::uint64_t start = cursor.value_or(0);
    std::uint64_t end = start + size;
    std::optional<std::string> character;
    if (const auto& c = character_id) {
        std::string_view t = util::trim(*c);
        if (!t.empty()) character = std::string(t);
    }
    session::SessionList all = session::ensure_session_list_cache();
    std::vector<SessionListItem> rows;
    std::uint64_t index = 0;
    for (const auto& s : *all) {
        if (is_pet_session(s.id)) continue;
        if (character && s.character_id.value_or("vexalo") != *character) continue;
        if (index >= start && index < end) rows.push_back({s});
        if (++index >= end) break;
    }
    return rows;
}

util::Result<SessionDetail> get_session_detail(const std::string& id, std::optional<std::uint32_t> limit) {
    auto info = session::get_session(id);
    if (!info) return util::err("会话未找到: " + id);
    std::vector<session::SessionMessage> messages =
        limit ? session::read_session_messages_tail(id, std::clamp<std::uint32_t>(*limit, 1, 500))
              : session::read_session_messages(id);
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), 0xFFFFFFFFu));
    std::uint32_t m = info->message_count;
    SessionDetail detail;
    detail.info.info = *info;
    detail.messages = messages_json(messages);
    detail.messages_truncated = limit.has_value() && m > n;
    detail.omitted_message_count = m > n ? m - n : 0u;
    return detail;
}

util::Result<SessionMessagesPage> get_session_messages_page(const std::string& id, std::uint32_t offset,
                                                            std::uint32_t limit_arg) {
    auto info = session::get_session(id);
    if (!info) return util::err("会话未找到: " + id);
    std::uint32_t limit = std::clamp<std::uint32_t>(limit_arg, 1, 200);
    auto messages = session::read_session_messages_range_from_path(
        session::session_dir(id) / "messages.jsonl", offset, limit);
    return SessionMessagesPage{messages_json(messages),
                               static_cast<std::uint64_t>(offset) + messages.size() < info->message_count};
}

util::Result<SessionListItem> fork_session_cmd(const std::string& session_id, std::uint32_t fork_at) {
    return SessionListItem{VX_TRY(session::fork_session(session_id, fork_at))};
}

// The tasks in the form of their store (session::task_info_json).
util::Result<std::vector<OrderedJson>> list_tasks_cmd(std::optional<std::uint32_t> limit) {
    std::vector<OrderedJson> rows;
    for (const auto& t : session::list_tasks(limit.value_or(80))) rows.push_back(session::task_info_json(t));
    return rows;
}

util::Status open_official_website_cmd() {
    auto link = platform::parse_web_link(kOfficialWebsite);
    if (!link || link->scheme != "https" || link->host != kOfficialHost)
        return util::err("官网地址配置无效，请联系维护者修复。");
    return open_external_url(kOfficialWebsite);
}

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
    if (::stat(path.c_str(), &st) != 0)
        return util::err("路径不存在: " + util::utf8_lossy(path));
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return util::err("解析路径失败 " + util::utf8_lossy(path) + ": " +
                                       ec.message());
    if (!fs::is_directory(canonical, ec)) return util::err("目标不是目录: " + lossy(canonical));
    auto command = platform::open_folder_command(platform::current_os(), which, canonical.string());
    return run_open_command(label, command, hint);
}

util::Status open_screen_recording_settings_cmd() {
    platform::Os os = platform::current_os();
    if (run_open_command("打开系统设置（屏幕录制）", platform::screen_recording_settings_command(os)).ok()) return {};
    return run_open_command("打开系统设置", platform::system_settings_command(os),
                            std::string("请手动前往「系统设置 > 隐私与安全性 > 屏幕录制」。"));
}

util::Result<std::string> get_working_directory(const std::optional<std::string>& session_id) {
    std::string given = std::string(util::trim(session_id.value_or("")));
    if (!given.empty()) {
        auto id = VX_TRY(session::resolve_session_id(given));
        auto dir = VX_TRY(engine::ensure_session_workspace_dir(id));
        return lossy(dir);
    }
    fs::path workspace = home::get_vexalo_dir() / "workspace";
    std::error_code ec;
    fs::create_directories(workspace, ec);
    if (ec) return util::err("创建工作目录失败: " + ec.message());
    return lossy(workspace);
}

util::Status write_clipboard_text_cmd(const std::string& text) {
    if (util::trim(text).empty()) return util::err("文本不能为空");
    auto clipboard = platform::open_clipboard();
    if (!clipboard.ok()) return util::err("初始化系统剪贴板失败: " + clipboard.error());
    if (auto st = (*clipboard)->write_text(text); !st.ok())
        return util::err("写入系统剪贴板失败: " + st.error());
    return {};
}

}  // namespace

std::vector<OrderedJson> messages_json(const std::vector<session::SessionMessage>& messages) {
    std::vector<OrderedJson> list;
    list.reserve(messages.size());
    for (const auto& msg : messages) list.push_back(session::session_message_json(msg));
    return list;
}

OrderedJson session_info_to_list_item(const session::SessionInfo& info) {
    return app::to_answer_json(SessionListItem{info});
}
OrderedJson session_detail_info(const session::SessionInfo& info) {
    return app::to_answer_json(SessionDetailInfo{info});
}

util::Status run_open_command(const std::string& label, const platform::ProgramStart& command,
                              const std::optional<std::string>& hint) {
    platform::RunOutcome r = platform::run_program(command);
    switch (r.kind) {
        case platform::RunOutcome::NotFound:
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

}  // namespace commands::session_cmd

namespace commands {

void register_session_cmd_commands(app::CommandTable& t) {
    using namespace app::arg;
    using app::args;
    namespace sc = session_cmd;
    t.add_sync("list_sessions", args(opt_u32("limit"), opt_u32("cursor"), opt_text("characterId")),
               sc::list_sessions);
    t.add_sync("get_session_detail", args(text("sessionId"), opt_u32("messageLimit")), sc::get_session_detail);
    t.add_sync("get_session_messages_page", args(text("sessionId"), u32("offset"), u32("limit")),
               sc::get_session_messages_page);
    t.add_sync("fork_session", args(text("sessionId"), u32("forkAtMessageIndex")), sc::fork_session_cmd);
    t.add_sync("list_tasks", args(opt_u32("limit")), sc::list_tasks_cmd);
    t.add_sync("open_external_url_cmd", args(text("url")), sc::open_external_url);
    t.add_sync("open_official_website_cmd", args(), sc::open_official_website_cmd);
    t.add_sync("open_working_directory_cmd", args(text("path"), opt_text("target")),
               sc::open_working_directory_cmd);
    t.add_sync("open_macos_screen_recording_settings_cmd", args(), sc::open_screen_recording_settings_cmd);
    t.add_sync("get_working_directory", args(opt_text("sessionId")), sc::get_working_directory);
    t.add_sync("write_clipboard_text_cmd", args(text("text")), sc::write_clipboard_text_cmd);
}

}  // namespace commands
