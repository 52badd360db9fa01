#include "commands/session_cmd.hpp"
#include "home/home.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/dispatch.hpp"
#include "engine/chat.hpp"
#include "config/settings.hpp"
#include "platform/web_link.hpp"
#include "session/task.hpp"
#include "util/excerpt.hpp"

namespace fs = std::filesystem;
using app::ApiResponse;
using app::OrderedJson;

namespace commands::session_cmd {

namespace {

constexpr const char* kOfficialWebsite = "https://vexalo.work/";
constexpr const char* kOfficialHost = "vexalo.work";
constexpr const char* kDefaultHint = "请确认应用已安装，并可通过命令行直接调用。";

OrderedJson opt(const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Keys shared by the list row and the detail record; `detail` adds pid and the compression.
OrderedJson session_json(const session::SessionInfo& s, bool detail) {
    OrderedJson o = OrderedJson::object();
    o["id"] = s.id;
    o["state"] = session::state_name(s.state);
    o["created_at"] = opt(s.created_at);
    o["updated_at"] = opt(s.updated_at);
    o["project_path"] = opt(s.project_path);
    o["message_count"] = s.message_count;
    o["steps"] = s.steps;
    o["title"] = opt(s.title);
    if (detail) o["pid"] = s.pid ? OrderedJson(*s.pid) : OrderedJson(nullptr);
    o["source"] = opt(s.source);
    o["source_label"] = opt(s.source_label);
    o["source_platform"] = opt(s.source_platform);
    o["source_chat_id"] = opt(s.source_chat_id);
    o["pinned"] = s.pinned;
    o["character_id"] = opt(s.character_id);
    if (detail && s.context_compression)
        o["context_compression"] = session::context_compression_json(*s.context_compression);
    if (s.parent_session_id) o["parent_session_id"] = *s.parent_session_id;
    if (s.fork_at_message_index) o["fork_at_message_index"] = *s.fork_at_message_index;
    if (s.child_session_ids) o["child_session_ids"] = *s.child_session_ids;
    return o;
}

bool is_pet_session(const std::string& id) {
    return id.size() >= 4 && id.compare(0, 4, "pet_") == 0;
}

std::string lossy(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

ApiResponse list_sessions(const app::Args& a) {
    std::uint32_t size = std::clamp<std::uint32_t>(a.opt_u32(0).value_or(80), 1, 500);
    std::uint64_t start = a.opt_u32(1).value_or(0);
    std::uint64_t end = start + size;
    std::optional<std::string> character;
    if (auto c = a.opt_text(2)) {
        std::string_view t = util::trim(*c);
        if (!t.empty()) character = std::string(t);
    }
    session::SessionList all = session::ensure_session_list_cache();
    OrderedJson rows = OrderedJson::array();
    std::uint64_t index = 0;
    for (const auto& s : *all) {
        if (is_pet_session(s.id)) continue;
        if (character && s.character_id.value_or("vexalo") != *character) continue;
        if (index >= start && index < end) rows.push_back(session_info_to_list_item(s));
        if (++index >= end) break;
    }
    return ApiResponse::success(std::move(rows));
}

ApiResponse get_session_detail(const app::Args& a) {
    const std::string& id = a.text(0);
    auto info = session::get_session(id);
    if (!info) return ApiResponse::error_text("会话未找到: " + id);
    auto limit = a.opt_u32(1);
    std::vector<session::SessionMessage> messages =
        limit ? session::read_session_messages_tail(id, std::clamp<std::uint32_t>(*limit, 1, 500))
              : session::read_session_messages(id);
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), 0xFFFFFFFFu));
    std::uint32_t m = info->message_count;
    OrderedJson list = OrderedJson::array();
    for (const auto& msg : messages) list.push_back(session::session_message_json(msg));
    OrderedJson data = OrderedJson::object();
    data["info"] = session_detail_info(*info);
    data["messages"] = std::move(list);
    data["messages_truncated"] = limit.has_value() && m > n;
    data["omitted_message_count"] = m > n ? m - n : 0u;
    return ApiResponse::success(std::move(data));
}

ApiResponse get_session_messages_page(const app::Args& a) {
    const std::string& id = a.text(0);
    auto info = session::get_session(id);
    if (!info) return ApiResponse::error_text("会话未找到: " + id);
    std::uint32_t offset = a.u32(1);
    std::uint32_t limit = std::clamp<std::uint32_t>(a.u32(2), 1, 200);
    auto messages = session::read_session_messages_range_from_path(
        session::session_dir(id) / "messages.jsonl", offset, limit);
    OrderedJson list = OrderedJson::array();
    for (const auto& msg : messages) list.push_back(session::session_message_json(msg));
    OrderedJson data = OrderedJson::object();
    data["messages"] = std::move(list);
    data["has_more"] = static_cast<std::uint64_t>(offset) + messages.size() < info->message_count;
    return ApiResponse::success(std::move(data));
}

ApiResponse fork_session_cmd(const app::Args& a) {
    auto fork = session::fork_session(a.text(0), a.u32(1));
    if (!fork.ok()) return ApiResponse::error_text(fork.error());
    return ApiResponse::success(session_info_to_list_item(*fork));
}

ApiResponse list_tasks_cmd(const app::Args& a) {
    OrderedJson rows = OrderedJson::array();
    for (const auto& t : session::list_tasks(a.opt_u32(0).value_or(80)))
        rows.push_back(session::task_info_json(t));
    return ApiResponse::success(std::move(rows));
}

ApiResponse open_official_website_cmd(const app::Args&) {
    auto link = platform::parse_web_link(kOfficialWebsite);
    if (!link || link->scheme != "https" || link->host != kOfficialHost)
        return ApiResponse::error_text("官网地址配置无效，请联系维护者修复。");
    return ApiResponse::from(open_external_url(kOfficialWebsite));
}

ApiResponse open_working_directory_cmd(const app::Args& a) {
    std::string target = std::string(util::trim(a.opt_text(1).value_or("")));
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
        return ApiResponse::error_text("不支持的打开方式: " + util::excerpt(target));
    }
    std::string path(util::trim(a.text(0)));
    if (path.empty()) return ApiResponse::error_text("路径不能为空");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return ApiResponse::error_text("路径不存在: " + util::utf8_lossy(path));
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return ApiResponse::error_text("解析路径失败 " + util::utf8_lossy(path) + ": " +
                                       ec.message());
    if (!fs::is_directory(canonical, ec)) return ApiResponse::error_text("目标不是目录: " + lossy(canonical));
    auto command = platform::open_folder_command(platform::current_os(), which, canonical.string());
    return ApiResponse::from(run_open_command(label, command, hint));
}

ApiResponse open_screen_recording_settings_cmd(const app::Args&) {
    platform::Os os = platform::current_os();
    if (run_open_command("打开系统设置（屏幕录制）", platform::screen_recording_settings_command(os)).ok())
        return ApiResponse::success();
    return ApiResponse::from(
        run_open_command("打开系统设置", platform::system_settings_command(os),
                         std::string("请手动前往「系统设置 > 隐私与安全性 > 屏幕录制」。")));
}

ApiResponse get_working_directory(const app::Args& a) {
    std::string given = std::string(util::trim(a.opt_text(0).value_or("")));
    if (!given.empty()) {
        auto id = session::resolve_session_id(given);
        if (!id.ok()) return ApiResponse::error_text(id.error());
        auto dir = engine::ensure_session_workspace_dir(*id);
        if (!dir.ok()) return ApiResponse::error_text(dir.error());
        return ApiResponse::success(lossy(*dir));
    }
    fs::path workspace = home::get_vexalo_dir() / "workspace";
    std::error_code ec;
    fs::create_directories(workspace, ec);
    if (ec) return ApiResponse::error_text("创建工作目录失败: " + ec.message());
    return ApiResponse::success(lossy(workspace));
}

ApiResponse write_clipboard_text_cmd(const app::Args& a) {
    const std::string& text = a.text(0);
    if (util::trim(text).empty()) return ApiResponse::error_text("文本不能为空");
    auto clipboard = platform::open_clipboard();
    if (!clipboard.ok()) return ApiResponse::error_text("初始化系统剪贴板失败: " + clipboard.error());
    if (auto st = (*clipboard)->write_text(text); !st.ok())
        return ApiResponse::error_text("写入系统剪贴板失败: " + st.error());
    return ApiResponse::success();
}

}  // namespace

OrderedJson session_info_to_list_item(const session::SessionInfo& info) {
    return session_json(info, false);
}
OrderedJson session_detail_info(const session::SessionInfo& info) {
    return session_json(info, true);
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
    namespace sc = session_cmd;
    t.add_sync("list_sessions", {opt_u32("limit"), opt_u32("cursor"), opt_text("characterId")},
               sc::list_sessions);
    t.add_sync("get_session_detail", {text("sessionId"), opt_u32("messageLimit")}, sc::get_session_detail);
    t.add_sync("get_session_messages_page", {text("sessionId"), u32("offset"), u32("limit")},
               sc::get_session_messages_page);
    t.add_sync("fork_session", {text("sessionId"), u32("forkAtMessageIndex")}, sc::fork_session_cmd);
    t.add_sync("list_tasks", {opt_u32("limit")}, sc::list_tasks_cmd);
    t.add_sync("open_external_url_cmd", {text("url")},
               [](const app::Args& a) { return ApiResponse::from(sc::open_external_url(a.text(0))); });
    t.add_sync("open_official_website_cmd", {}, sc::open_official_website_cmd);
    t.add_sync("open_working_directory_cmd", {text("path"), opt_text("target")},
               sc::open_working_directory_cmd);
    t.add_sync("open_macos_screen_recording_settings_cmd", {}, sc::open_screen_recording_settings_cmd);
    t.add_sync("get_working_directory", {opt_text("sessionId")}, sc::get_working_directory);
    t.add_sync("write_clipboard_text_cmd", {text("text")}, sc::write_clipboard_text_cmd);
}

}  // namespace commands
