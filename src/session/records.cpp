// Session records: the folder and the saves of `state.json`, lookups, the small updates and the text
// helpers. The record's format is in state_record.cpp, the shared list in session_list.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include "home/home.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "app/runtime.hpp"
#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "session/record_batch.hpp"
#include "session/session.hpp"
#include "session/task.hpp"
#include "session/state_record.hpp"
#include "util/excerpt.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

bool is_dir(const fs::path& p) {
    struct stat st;
    // `stat` follows symbolic links, so a link to a folder counts, and any failure to look reads
    // as "no folder".
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string sys_error(const std::error_code& ec) {
    return ec.message();
}

}  // namespace

// Creates the folder and flushes the folders that hold the new names, since a new entry survives a
// crash only once its parent is flushed. For a/b/c with a/b missing, a is flushed for the name b,
// then a/b for the name c. An existing folder returns early with no flush.
void make_session_dir(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (is_dir(dir)) return;
    const fs::path parent = dir.parent_path();
    // Has to be asked before the creation below, after which the parent exists either way.
    const bool new_parent = !is_dir(parent);
    util::create_private_directories(dir, ec);
    if (ec) return;
    if (new_parent) (void)config::settings::sync_folder(parent.parent_path());
    // The flush's own cause is replaced by a plain EIO, so callers see one kind of error through
    // `ec`. The flush of the grandparent above isn't reported.
    if (auto synced = config::settings::sync_folder(parent); !synced)
        ec = std::error_code(EIO, std::generic_category());
}

util::Result<fs::path> session_info_file(const SessionInfo& info) {
    fs::path dir = session_dir(info.id);
    std::error_code ec;
    make_session_dir(dir, ec);
    if (ec) return util::err("创建会话目录失败 " + util::utf8_lossy(dir.string()) + ": " + sys_error(ec));
    fs::path state = dir / "state.json";
    // Runs before the caller replaces the file, and an error here stops the save while the old
    // `state.json` is still in place.
    VX_TRY(keep_damaged_record(state));
    return state;
}

void session_info_written(const SessionInfo& info) {
    upsert_session_list_cache(info);
}

// Turns the failed step into the text shown to the user. Steps that concern the temporary file
// name it, the rename names both ends, and a failed folder flush falls out of the switch to the
// bare cause.
util::Error session_info_write_error(const config::settings::ReplaceFailure& f) {
    using config::settings::ReplaceStep;
    const std::string tmp = util::utf8_lossy(f.temporary.string());
    switch (f.step) {
        case ReplaceStep::Folder:
            return util::err("创建会话目录失败 " + util::utf8_lossy(f.target.parent_path().string()) + ": " +
                             f.cause);
        case ReplaceStep::CreateTemporary:
            return util::err("创建临时文件失败 " + tmp + ": " + f.cause);
        case ReplaceStep::Write:
            return util::err("写入临时文件失败 " + tmp + ": " + f.cause);
        case ReplaceStep::Sync:
            return util::err("同步临时文件失败 " + tmp + ": " + f.cause);
        case ReplaceStep::Rename:
            return util::err("重命名临时文件失败 " + tmp + " -> " + util::utf8_lossy(f.target.string()) +
                             ": " + f.cause);
        case ReplaceStep::SyncFolder:
            break;  // after the rename: the record is in place, its name not yet
    }
    return util::err(f.cause);
}

// The record written as `state.json` into `folder`, which exists, without touching the session
// list: the fork builds its session under another name before it moves it into place.
util::Status write_session_record_into(const fs::path& folder, const SessionInfo& info) {
    auto text = VX_TRY(session_info_json(info));
    if (auto failure = config::settings::replace_file(folder / "state.json", text))
        return session_info_write_error(*failure);
    return {};
}

// The immediate save: prepare the path, replace the file, then update the list cache. The cache
// comes last so that a failed write never shows in the list.
util::Status write_session_info_text(const SessionInfo& info, const std::string& text) {
    fs::path path = VX_TRY(session_info_file(info));
    if (auto failure = config::settings::replace_file(path, text)) return session_info_write_error(*failure);
    session_info_written(info);
    return {};
}

util::Status save_session_info(const SessionInfo& info) {
    // The text is made before the batch is asked, so a record that can't be turned into text fails
    // here and not later at the commit. When the batch takes it, success means held: neither the
    // disk nor the list cache has changed yet.
    auto text = VX_TRY(session_info_json(info));
    if (RecordBatchAccess::hold_state(info, text)) return {};
    return write_session_info_text(info, text);
}

std::optional<SessionInfo> get_session_from_disk(std::string_view id) {
    if (!is_valid_session_id(id)) return std::nullopt;
    fs::path dir = session_dir(id);
    // A new session whose first save is still held has no folder yet, so the held text alone is
    // enough to go on.
    if (!is_dir(dir) && !RecordBatchAccess::held_state_text(id)) return std::nullopt;
    return read_folder(dir, id);
}

// Looks in the open batch, then the cached list, then the disk. A session absent from the list
// isn't taken as missing; the disk decides.
std::optional<SessionInfo> get_session(std::string_view id) {
    if (!is_valid_session_id(id)) return std::nullopt;
    // A record held by this thread's open batch is newer than the list, which gets it at the commit.
    if (RecordBatchAccess::held_state_text(id)) return get_session_from_disk(id);
    if (SessionList list = read_session_list_cache()) {
        for (const SessionInfo& s : *list)
            if (s.id == id) return s;
    }
    return get_session_from_disk(id);
}

// Creates the record when none can be read, otherwise changes the stored one, and returns what was
// saved. `created_at` is set once and kept; `updated_at` moves on each call.
util::Result<SessionInfo> update_session_state(std::string_view id, SessionState state,
                                               const std::optional<std::string>& project_path,
                                               const std::optional<std::string>& title) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    std::string now = util::time_format::rfc3339_utc_now();
    SessionInfo info = get_session_from_disk(id).value_or(SessionInfo{});
    info.id = std::string(id);
    if (!info.created_at) info.created_at = now;
    info.updated_at = now;
    if (project_path) {
        std::string_view p = util::trim(*project_path);
        // A blank path leaves the stored one alone, so this call can't clear it.
        if (!p.empty()) info.project_path = std::string(p);
    }
    if (title) {
        std::string_view t = util::trim(*title);
        // Fills a missing or blank title only: with "Plan" stored, passing "Draft" changes
        // nothing, so a title given through `rename_session` survives later state updates.
        if (!t.empty() && (!info.title || util::trim(*info.title).empty())) info.title = std::string(t);
    }
    info.state = state;
    // Dropped whatever the new state is, so a saved update never carries over an old pid.
    info.pid.reset();
    VX_TRY(save_session_info(info));
    return info;
}

util::Status rename_session(std::string_view id, std::string_view title) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    std::string_view t = util::trim(title);
    if (t.empty()) return util::err("会话标题不能为空");
    auto info = get_session_from_disk(id);
    if (!info) return util::err("会话不存在: " + std::string(id));
    std::string now = util::time_format::rfc3339_utc_now();
    // Up to 80 characters are kept; a longer title also gets "...", so the stored one can reach
    // 83.
    info->title = truncate_chars(t, 80);
    info->updated_at = now;
    // The session record goes first and decides the result: if it fails the task keeps its old
    // title, and once it is saved a failed task save is ignored.
    if (auto st = save_session_info(*info); !st.ok()) return st;
    if (auto task = load_task_runtime(id)) {
        // Copies the shortened title and the same time, so both records agree.
        task->title = *info->title;
        task->updated_at = now;
        (void)save_task_runtime(id, *task);
    }
    return {};
}

// Needs an existing session and leaves `updated_at` as it was, so pinning doesn't make a session
// look recently used.
util::Status set_session_pinned(std::string_view id, bool pinned) {
    if (!is_valid_session_id(id)) return util::err("会话 ID 不合法");
    auto info = get_session_from_disk(id);
    if (!info) return util::err("会话不存在: " + std::string(id));
    info->pinned = pinned;
    return save_session_info(*info);
}

util::Status set_session_character_id(std::string_view id, const std::string& character_id) {
    if (!is_valid_session_id(id)) return util::err("无效的会话 ID: " + util::excerpt(id));
    // Unlike pinning, this starts a blank record when the session can't be read.
    SessionInfo info = get_session_from_disk(id).value_or(SessionInfo{});
    info.id = std::string(id);
    // An unchanged id returns before the save, sparing a write.
    if (info.character_id && *info.character_id == character_id) return {};
    info.character_id = character_id;
    return save_session_info(info);
}

// Joins each run of Unicode white space into one space and drops it at both ends: "  a \n b "
// becomes "a b". The space is only noted when seen and written before the next visible character,
// so a trailing run is never written.
std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        bool valid = true;
        char32_t cp = util::decode_utf8(text, i, &valid);
        if (valid && util::is_unicode_white_space(cp)) {
            // Stays false while nothing has been written, which drops the leading blanks.
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            // Copies the source bytes as they were, including any that don't decode, so invalid
            // input passes through unchanged.
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// `n` counts decoded characters, not bytes, so the cut never splits a valid one. The "..." comes
// on top of `n`.
std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < text.size(); ++k) util::decode_utf8(text, pos);
    // Text of at most `n` characters returns untouched, trailing blanks included: "abc" with n = 3
    // ends at pos 3 and gets no dots.
    if (pos >= text.size()) return std::string(text);
    std::string_view kept = text.substr(0, pos);
    // Only the end is trimmed: the kept part keeps its leading blanks.
    std::string_view trimmed = util::trim(kept);
    // The trimmed view's offset in `kept` plus its length gives the end. For " ab cd" with n = 4,
    // `kept` is " ab ", the offset 1 and the length 2, so the end is 3 and the result " ab...". An
    // all-blank `kept` takes 0 without using the view's pointer, leaving just "...".
    std::size_t end =
        trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - kept.data()) + trimmed.size();
    return std::string(kept.substr(0, end)) + "...";
}

// Keeps the order and gives one text per path.
std::vector<std::string> paths_to_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(util::utf8_lossy(p.string()));
    return out;
}

}  // namespace session
