// Deleting and archiving sessions, fork subtrees, forks, default sessions and the compression record.
#include <fcntl.h>
#include "util/open_below.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "util/time_format.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

#include "character/character.hpp"
#include "debug_trace/debug_trace.hpp"
#include "home/home.hpp"
#include "session/session.hpp"
#include "session/task.hpp"
#include "util/excerpt.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace session {

// records.cpp: `state.json` of a session written into a folder of the caller's choosing.
util::Status write_session_record_into(const fs::path& folder, const SessionInfo& info);

namespace {

constexpr std::string_view kDefaultPrefix = "default_";

bool is_default_session(std::string_view id) {
    return id.substr(0, kDefaultPrefix.size()) == kDefaultPrefix;
}

std::string path_text(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

void drop_from_caches(std::string_view id) {
    remove_session_list_cache_item(id);
    invalidate_task_runtime_cache(id);
    invalidate_derived_task_info_cache(id);
}

bool name_free(const fs::path& p) {
    struct stat st;
    // Taken when anything exists there, a dangling link included.
    return ::lstat(p.c_str(), &st) != 0 && ::stat(p.c_str(), &st) != 0;
}

// What a session leaves outside its folder: its traces and its working folder.
void remove_session_leftovers(std::string_view id) {
    if (!is_valid_session_id(id)) return;
    // A link in its place goes as a link; what it points to stays.
    for (const fs::path& dir : {debug_trace::traces_dir() / std::string(id),
                                home::get_vexalo_dir() / "workspace" / std::string(id)}) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(dir, ec))) fs::remove(dir, ec);
        else fs::remove_all(dir, ec);
    }
}

}  // namespace

util::Status delete_session(std::string_view id) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    if (is_default_session(id)) return util::err("默认会话不可删除");
    fs::path dir = session_dir(id);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return util::err("会话不存在: " + std::string(id));
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
        fs::remove(dir, ec);
    } else if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    } else {
        fs::remove_all(dir, ec);
    }
    if (ec) return util::err("删除会话目录失败 " + path_text(dir) + ": " + ec.message());
    drop_from_caches(id);
    // Its traced prompts and answers and its working folder go with it.
    remove_session_leftovers(id);
    return {};
}

util::Status archive_session(std::string_view id) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    if (is_default_session(id)) return util::err("默认会话不可归档");
    fs::path dir = session_dir(id);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return util::err("会话不存在: " + std::string(id));
    fs::path archive = sessions_root() / "archive";
    std::error_code ec;
    util::create_private_directories(archive, ec);
    if (ec) return util::err("创建归档目录失败 " + path_text(archive) + ": " + ec.message());
    fs::path target = archive / std::string(id);
    if (!name_free(target)) {
        constexpr int kAttempts = 1000;
        std::string stamped =
            std::string(id) + "-archived-" + std::to_string(static_cast<long long>(std::time(nullptr)));
        bool found = false;
        for (int n = 0; n < kAttempts; ++n) {
            fs::path candidate = archive / (n == 0 ? stamped : stamped + "-" + std::to_string(n));
            if (name_free(candidate)) {
                target = candidate;
                found = true;
                break;
            }
        }
        if (!found)
            return util::err("归档会话失败: 无法为 " + std::string(id) + " 生成唯一归档目录（已尝试 " +
                             std::to_string(kAttempts) + " 次）");
    }
    if (::rename(dir.c_str(), target.c_str()) != 0)
        return util::err("归档会话失败 " + path_text(dir) + " -> " + path_text(target) + ": " +
                         std::strerror(errno));
    drop_from_caches(id);
    return {};
}

std::vector<std::string> collect_descendant_session_ids(std::string_view id) {
    std::vector<std::string> result;
    // Each id is collected once: a hand-edited cycle in child_session_ids cannot make this run forever.
    std::set<std::string> seen{std::string(id)};
    std::vector<std::string> stack{std::string(id)};
    while (!stack.empty()) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        auto info = get_session(current);
        if (!info || !info->child_session_ids) continue;
        for (const std::string& child : *info->child_session_ids) {
            if (!is_valid_session_id(child) || !seen.insert(child).second) continue;
            result.push_back(child);
            stack.push_back(child);
        }
    }
    return result;
}

util::Status remove_session_cascading(std::string_view id, bool cascade, bool archive) {
    auto remove = [archive](std::string_view target) {
        return archive ? archive_session(target) : delete_session(target);
    };
    if (cascade) {
        // Refuse before touching the subtree: a default session cannot go, so its forks must not go
        // on its account either.
        if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
        if (is_default_session(id)) return util::err(archive ? "默认会话不可归档" : "默认会话不可删除");
        for (const std::string& child : collect_descendant_session_ids(id)) (void)remove(child);
    }
    return remove(id);
}

util::Result<SessionInfo> get_or_create_default_session(const std::string& character_id) {
    std::string id = std::string(kDefaultPrefix) + character_id;
    if (!is_valid_session_id(id)) return util::err("无效的默认会话 ID: " + util::excerpt(id));
    if (auto existing = get_session(id)) return *existing;
    std::error_code ec;
    make_session_dir(session_dir(id), ec);
    if (ec) return util::err("创建默认会话目录失败: " + ec.message());
    std::string now = util::time_format::rfc3339_utc_now();
    SessionInfo info;
    info.id = id;
    info.created_at = now;
    info.updated_at = now;
    // Titled after the character (emoji, blank, name); a character that cannot be loaded still gets
    // its default session under the fallback title.
    if (auto character = character::get_character(character_id); character.ok())
        info.title = character->avatar_emoji + " " + character->name;
    else
        info.title = "默认会话 (" + character_id + ")";
    info.pinned = true;
    info.character_id = character_id;
    VX_TRY(save_session_info(info));
    upsert_session_list_cache(info);
    return info;
}

util::Status update_context_compression(std::string_view id, const ContextCompression& compression) {
    auto info = get_session_from_disk(id);
    if (!info) return util::err("会话未找到: " + std::string(id));
    info->context_compression = compression;
    return save_session_info(*info);
}

util::Result<SessionInfo> fork_session(const std::string& parent_id, std::uint32_t n) {
    if (!is_valid_session_id(parent_id)) return util::err("父会话 ID 不合法");
    auto parent = get_session(parent_id);
    if (!parent) return util::err("父会话不存在: " + parent_id);
    fs::path parent_log = session_dir(parent_id) / "messages.jsonl";
    struct stat st;
    if (::stat(parent_log.c_str(), &st) != 0) return util::err("父会话没有消息记录");
    if (n == 0) return util::err("分叉位置不能为 0");
    auto messages = read_session_messages_range_from_path(parent_log, 0, n);
    if (messages.empty()) return util::err("分叉位置超出消息范围");

    // The fork is made under a hidden name, which the session list passes over, and moved into
    // place once its messages and record are written: a process killed on the way leaves no
    // half-made session in the list.
    std::string id = util::uuid_v4();
    const fs::path dir = session_dir(id);
    const fs::path building = dir.parent_path() / (".fork-" + id);
    std::error_code ec;
    util::create_private_directories(building, ec);
    if (ec) return util::err("创建分叉会话目录失败: " + ec.message());
    // From here on a failure takes the half-made fork away again.
    auto abandon = [&](util::Error e) -> util::Result<SessionInfo> {
        std::error_code ignored;
        fs::remove_all(building, ignored);
        return e;
    };
    auto opened = util::open_data_file(building / "messages.jsonl", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return abandon(util::err("创建分叉消息文件失败: " + opened.error()));
    int fd = opened->release();
    for (const auto& m : messages) {
        auto line = write_session_message(m);
        if (!line.ok()) {
            ::close(fd);
            return abandon(util::err("序列化分叉消息失败: " + line.error()));
        }
        std::string text = *line + "\n";
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int e = w < 0 ? errno : ENOSPC;
                ::close(fd);
                return abandon(util::err(std::string("写入分叉消息失败: ") + std::strerror(e)));
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    if (::close(fd) != 0) return abandon(util::err(std::string("写入分叉消息失败: ") + std::strerror(errno)));

    std::string now = util::time_format::rfc3339_utc_now();
    SessionInfo fork;
    fork.id = id;
    fork.created_at = now;
    fork.updated_at = now;
    fork.project_path = parent->project_path;
    fork.message_count = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), 0xFFFFFFFFu));
    fork.title = "分叉: " + truncate_chars(parent->title ? *parent->title : std::string("未命名会话"), 40);
    fork.character_id = parent->character_id;
    if (parent->context_compression && parent->context_compression->compressed_up_to_message_index < n)
        fork.context_compression = parent->context_compression;
    fork.parent_session_id = parent_id;
    fork.fork_at_message_index = n;
    if (auto st = write_session_record_into(building, fork); !st.ok()) return abandon(st.take_error());
    if (::rename(building.c_str(), dir.c_str()) != 0)
        return abandon(util::err(std::string("创建分叉会话目录失败: ") + std::strerror(errno)));
    upsert_session_list_cache(fork);

    // Read the parent again, from its file, so that a change stored during the copy survives.
    SessionInfo latest = get_session_from_disk(parent_id).value_or(*parent);
    if (!latest.child_session_ids) latest.child_session_ids.emplace();
    auto& children = *latest.child_session_ids;
    if (std::find(children.begin(), children.end(), id) == children.end()) children.push_back(id);
    latest.updated_at = now;
    VX_TRY(save_session_info(latest));
    return fork;
}

}  // namespace session
