// Records of the relay log in memory, in remote_chat_logs.jsonl and in the statistics database.
// The file is only appended to, except by the compaction (past 6 MiB) and the cleanup, which
// rewrite it through the atomic writer; all three hold the log lock.
#include "remote_chat/relay_log.hpp"
#include "home/home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include "config/settings.hpp"
#include "remote_chat/file_lock.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/strict_json.hpp"
#include "remote_chat/text.hpp"
#include "stats/stat.hpp"
#include "util/open_below.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/private_files.hpp"

namespace remote_chat {

namespace {

constexpr std::uintmax_t kCompactAbove = 6 * 1024 * 1024;
constexpr std::size_t kCompactKeepLines = 4000;
constexpr std::size_t kRecentCount = 40;

// The process-wide half of lock_log(): held around every read and write of the relay log file.
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

// Locks between threads by the mutex and between processes by a file beside the log. Since it is
// not the log itself, the log can be removed or rewritten while the lock is held.
FileLock lock_log() {
    return FileLock(log_mutex(), home::get_settings_dir() / ".remote_chat_logs.jsonl.lock");
}

// Makes an absent and a blank id the same, and trims the rest: " a1 " becomes "a1".
std::optional<std::string> clean_id(std::optional<std::string_view> id) {
    if (!id || util::is_blank(*id)) return std::nullopt;
    return util::trim_copy(*id);
}

// A missing or unknown platform counts as feishu, the default that push_log_for_platform also
// uses, so such records appear under the feishu filter.
std::string platform_or_feishu(const std::optional<std::string>& platform) {
    return platform ? normalize_remote_platform(*platform).value_or("feishu") : "feishu";
}

// Reads the file line by line; lines are trimmed and blank ones dropped. False on an open failure.
template <class F>
bool for_each_line(const std::filesystem::path& path, F&& f) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        auto trimmed = util::trim(line);
        // The text is valid only during the call, as the next line overwrites it; `f` must copy
        // what it keeps.
        if (!trimmed.empty()) f(trimmed);
    }
    return true;
}

// Each record ends with a newline, the last one too, so append_record can add to a rewritten file
// without joining two records.
std::string serialize_lines(const std::vector<FeishuRemoteRelayLogItem>& records) {
    std::string text;
    for (const auto& r : records) text += to_json(r).dump() + "\n";
    return text;
}

// Keeps the newest 4000 non-blank lines, trimmed, not parsed.
util::Status compact(const std::filesystem::path& path) {
    std::deque<std::string> kept;
    std::ifstream in(path, std::ios::binary);
    if (!in) return util::err("压缩远程日志时读取文件失败 " + path.string() + ": " + std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
        auto trimmed = util::trim(line);
        if (trimmed.empty()) continue;
        // Dropping the oldest before adding keeps at most 4000 lines in memory, however long the
        // file is.
        if (kept.size() == kCompactKeepLines) kept.pop_front();
        kept.emplace_back(trimmed);
    }
    std::string text;
    for (const auto& l : kept) text += l + "\n";
    VX_TRY_PREFIXED("压缩远程日志文件失败 " + path.string() + ": ", atomic_write(path, text));
    return {};
}

// Appends one line; compacts when the file was past the limit before this append (a file of
// exactly 6 MiB is left alone: the size compared is the one before the line was added).
util::Status append_record(const FeishuRemoteRelayLogItem& record) {
    const auto dir = home::get_settings_dir();
    std::error_code ec;
    util::create_private_directories(dir, ec);
    if (ec) return util::err("创建远程日志目录失败 " + dir.string() + ": " + ec.message());
    std::string line;
    // Serialized before the lock is taken and the file opened, so a record that cannot be written
    // as JSON leaves the file untouched.
    try {
        line = to_json(record).dump() + "\n";
    } catch (const std::exception& e) {
        return util::err(std::string("序列化远程日志失败: ") + e.what());
    }
    const auto path = remote_log_path();
    // Held until the function returns, which includes the call to compact.
    auto lock = lock_log();
    auto opened = VX_TRY_PREFIXED("打开远程日志文件失败 " + path.string() + ": ",
                                  util::open_data_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666));
    const int fd = opened.release();
    struct stat before {};
    // Taken before the write, as the size compared is the earlier one. If it cannot be read, the
    // line is still written and only the compaction is left out.
    const bool size_known = ::fstat(fd, &before) == 0;
    // One write call for the whole line with its newline, on a file opened for appending.
    const ssize_t written = ::write(fd, line.data(), line.size());
    // Saved at once because close may change errno.
    const int write_errno = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (written != static_cast<ssize_t>(line.size()))
        return util::err("写入远程日志失败 " + path.string() + ": " +
                         std::strerror(written < 0 ? write_errno : EIO));
    if (size_known && static_cast<std::uintmax_t>(before.st_size) > kCompactAbove) return compact(path);
    return {};
}

// Brings a database row into the shape of a file record, so that a page looks the same from either
// source; a missing preview becomes empty text.
FeishuRemoteRelayLogItem from_row(const stats::RemoteChatLogItem& row) {
    FeishuRemoteRelayLogItem item;
    item.timestamp = row.created_at;
    item.direction = row.direction;
    item.platform = normalize_remote_platform(row.platform).value_or("feishu");
    item.chat_id = row.chat_id;
    item.message_id = row.message_id;
    item.event_id = row.event_id;
    item.preview = row.content_preview.value_or("");
    item.status = row.status;
    return item;
}

}  // namespace

app::OrderedJson to_json(const FeishuRemoteRelayLogItem& item) {
    return app::to_answer_json(item);
}

// Returns nothing for a line that is not a record, and the readers here pass over it, so one
// damaged line does not hide the rest.
std::optional<FeishuRemoteRelayLogItem> parse_log_record(std::string_view line) {
    // A repeated key anywhere marks a line that two writers mixed; such a line is not a record.
    auto value = strict_json::parse(line);
    if (!value) return std::nullopt;
    auto item = app::read_record<FeishuRemoteRelayLogItem>(*value);
    if (!item) return std::nullopt;
    return std::move(*item);
}

std::filesystem::path remote_log_path() {
    return home::get_settings_dir() / "remote_chat_logs.jsonl";
}

// Stores a record in memory, then in the file, then in the database. A failed file write stops the
// chain: the record is still in memory, the last error is set, and the database gets no row. A
// failure of the database itself is ignored.
void push_log_for_platform(std::string_view platform, std::string_view direction,
                           std::optional<std::string_view> chat_id,
                           std::optional<std::string_view> message_id,
                           std::optional<std::string_view> event_id, std::string_view preview,
                           std::string_view status) {
    FeishuRemoteRelayLogItem record;
    record.timestamp = util::time_format::rfc3339_utc_now();
    record.direction = std::string(direction);
    record.platform = normalize_remote_platform(platform).value_or("feishu");
    record.chat_id = clean_id(chat_id);
    record.message_id = clean_id(message_id);
    record.event_id = clean_id(event_id);
    record.preview = preview_text(preview, 180);
    record.status = std::string(status);
    // A record without preview text is dropped before any of the three stores sees it.
    if (record.preview.empty()) return;

    detail::runtime_append_log(record);
    if (auto written = append_record(record); !written) {
        detail::runtime_set_last_error("持久化远程日志失败: " + written.error());
        return;
    }
    (void)stats::record_remote_chat_log(*record.platform, record.direction, record.chat_id, record.message_id,
                                        record.event_id, std::nullopt, record.preview, record.status,
                                        std::nullopt, std::nullopt, std::nullopt);
}

void runtime_push_log(std::string_view direction, std::optional<std::string_view> chat_id,
                      std::optional<std::string_view> message_id, std::optional<std::string_view> event_id,
                      std::string_view preview, std::string_view status) {
    push_log_for_platform(detail::runtime_platform().value_or("feishu"), direction, chat_id, message_id,
                          event_id, preview, status);
}

// Returns the records in file order, oldest first; a file that does not exist is an empty log, not
// an error. It takes no lock: cleanup_remote_logs calls it while holding lock_log(), whose mutex
// is not recursive, so locking here too would block that call.
util::Result<std::vector<FeishuRemoteRelayLogItem>> load_remote_log_store() {
    const auto path = remote_log_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::vector<FeishuRemoteRelayLogItem>{};
    std::vector<FeishuRemoteRelayLogItem> records;
    const bool opened = for_each_line(path, [&](std::string_view line) {
        if (auto r = parse_log_record(line)) records.push_back(std::move(*r));
    });
    if (!opened) return util::err("读取远程日志文件失败: " + path.string());
    return records;
}

util::Status save_remote_log_store(const std::vector<FeishuRemoteRelayLogItem>& records) {
    const auto path = remote_log_path();
    auto lock = lock_log();
    // An empty log is stored as no file. Removing a file that is already absent is not an error.
    if (records.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) return util::err("清理远程日志文件失败 " + path.string() + ": " + ec.message());
        return {};
    }
    std::string text;
    try {
        text = serialize_lines(records);
    } catch (const std::exception& e) {
        return util::err(std::string("序列化远程日志失败: ") + e.what());
    }
    VX_TRY_PREFIXED("写入远程日志文件失败: ", atomic_write(path, text));
    return {};
}

// Returns the records newest first, unlike load_remote_log_store.
std::vector<FeishuRemoteRelayLogItem> load_recent_persisted_logs() {
    // Read backwards from the end in blocks until 40 readable records are found: the status is
    // polled every few seconds and the file may hold 6 MiB.
    std::vector<FeishuRemoteRelayLogItem> newest_first;
    std::ifstream in(remote_log_path(), std::ios::binary);
    if (!in) return newest_first;
    in.seekg(0, std::ios::end);
    std::streamoff position = in.tellg();
    if (position <= 0) return newest_first;
    constexpr std::streamoff kBlock = 64 * 1024;
    std::string carry;  // the start of a line whose beginning lies in an earlier block
    while (position > 0 && newest_first.size() < kRecentCount) {
        const std::streamoff size = std::min(kBlock, position);
        position -= size;
        std::string block(static_cast<std::size_t>(size), '\0');
        in.seekg(position);
        // A failed read gives up the records already found as well.
        if (!in.read(block.data(), size)) return {};
        // The carried text goes behind this earlier block, which makes the line cut by the block
        // border whole again.
        block += carry;
        // Every line after the first newline of the block is complete; the first part may not be.
        std::size_t end = block.size();
        // Takes lines from the back; `end` is the newline that closes the current one. For
        // "b\nc\n" the text after the last newline is blank, then "c" is read, and "b" has no
        // newline before it, so it becomes the carry.
        while (newest_first.size() < kRecentCount) {
            // With a newline at index 0, `end` becomes 0 and end - 1 would wrap round to search
            // the whole block again.
            const std::size_t nl = end == 0 ? std::string::npos : block.rfind('\n', end - 1);
            if (nl == std::string::npos) break;
            auto line = util::trim(std::string_view(block).substr(nl + 1, end - nl - 1));
            if (!line.empty())
                if (auto r = parse_log_record(line)) newest_first.push_back(std::move(*r));
            end = nl;
        }
        carry = block.substr(0, end);
        // The first line of the file has no newline before it, so it is still in the carry. The
        // count is checked because a loop stopped at 40 leaves several lines there, not one.
        if (position == 0 && newest_first.size() < kRecentCount) {
            auto line = util::trim(carry);
            if (!line.empty())
                if (auto r = parse_log_record(line)) newest_first.push_back(std::move(*r));
        }
    }
    return newest_first;
}

app::OrderedJson to_json(const FeishuRemoteLogsPageResponse& page) {
    return app::to_answer_json(page);
}

// The cursor is the number of newest records to skip. Pages come from the database; only if that
// query fails are they cut from the file, or from memory when the file gives no records. An empty
// database is an answer and does not lead to the file.
FeishuRemoteLogsPageResponse paginate_remote_logs(std::uint32_t limit, std::uint64_t cursor,
                                                  const std::optional<std::string>& platform) {
    FeishuRemoteLogsPageResponse page;
    page.limit = limit;
    if (auto rows = stats::list_remote_chat_logs_page(platform, limit, cursor)) {
        for (const auto& row : rows->items) page.items.push_back(from_row(row));
        const std::uint64_t n = page.items.size();
        // The next cursor counts the rows received: cursor 80 with 40 rows of 200 gives 120, and
        // cursor 160 with 40 rows reaches 200, so there is no further page. The sum stops at the
        // maximum instead of wrapping.
        const std::uint64_t next = cursor > UINT64_MAX - n ? UINT64_MAX : cursor + n;
        if (next < rows->total) page.next_cursor = next;
        page.total = rows->total;
        return page;
    }
    auto file = load_remote_log_store();
    std::vector<FeishuRemoteRelayLogItem> records =
        file ? std::move(*file) : std::vector<FeishuRemoteRelayLogItem>{};
    if (records.empty()) records = detail::runtime_memory_log();
    if (platform) {
        // The record's platform is normalized but the filter is compared as given, so the caller
        // has to pass the normalized name.
        std::erase_if(records, [&](const auto& r) { return platform_or_feishu(r.platform) != *platform; });
    }
    // The records are stored oldest first, while cursor 0 stands for the newest.
    std::reverse(records.begin(), records.end());
    const std::uint64_t len = records.size();
    // A cursor past the end gives an empty page. With 130 records, cursor 80 and limit 40, the
    // page covers 80 to 119 and the next cursor is 120; with 100 records it covers 80 to 99 and
    // there is none.
    const std::uint64_t start = std::min(cursor, len);
    const std::uint64_t stop = start > UINT64_MAX - limit ? UINT64_MAX : start + limit;
    const std::uint64_t end = std::min(len, stop);
    for (std::uint64_t i = start; i < end; ++i) page.items.push_back(records[i]);
    if (stop < len) page.next_cursor = end;
    page.total = len;
    return page;
}

// Keeps the order of the records. Zero days keeps nothing, not even a record made this second.
std::vector<FeishuRemoteRelayLogItem> filter_remote_logs_by_keep_days(
    const std::vector<FeishuRemoteRelayLogItem>& records, std::uint32_t days) {
    if (days == 0) return {};
    // Whole seconds: a nanosecond time point cannot hold years past 2262.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Widened before multiplying: in 32 bits the product would wrap from 49711 days on.
    const std::int64_t cutoff = now - std::int64_t{days} * 86400;
    std::vector<FeishuRemoteRelayLogItem> kept;
    for (const auto& r : records) {
        auto t = util::time_format::parse_rfc3339_seconds(r.timestamp);
        // A record exactly at the cutoff stays, and so does one whose time cannot be read, since
        // its age is unknown.
        if (!t || *t >= cutoff) kept.push_back(r);
    }
    return kept;
}

app::OrderedJson to_json(const CleanupFeishuRemoteLogsResponse& r) {
    return app::to_answer_json(r);
}

// Cleans the file, then the memory log, then the database. No value and 0 both remove everything;
// larger values are capped at 3650 days, and the capped number is used for the database and
// returned to the caller.
util::Result<CleanupFeishuRemoteLogsResponse> cleanup_remote_logs(std::optional<std::uint32_t> keep_days) {
    std::optional<std::uint32_t> days;
    if (keep_days) days = std::min<std::uint32_t>(*keep_days, 3650);
    std::vector<FeishuRemoteRelayLogItem> kept;
    std::size_t before = 0;
    {
        // Read and rewrite under the log lock, so a record appended meanwhile is not lost.
        auto lock = lock_log();
        auto file = load_remote_log_store();
        std::vector<FeishuRemoteRelayLogItem> records =
            file ? std::move(*file) : std::vector<FeishuRemoteRelayLogItem>{};
        // With no readable record in the file the memory log is filtered instead, and what is kept
        // of it is written to the file.
        if (records.empty()) records = detail::runtime_memory_log();
        before = records.size();
        if (days) kept = filter_remote_logs_by_keep_days(records, *days);
        const auto path = remote_log_path();
        util::Status saved;
        // `kept` is also empty when no number of days was given, as the filter is then not run.
        if (kept.empty()) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            if (ec) saved = util::err("清理远程日志文件失败 " + path.string() + ": " + ec.message());
        } else if (auto s = atomic_write(path, serialize_lines(kept)); !s) {
            saved = util::prefixed("写入远程日志文件失败: ", s.take_error());
        }
        // Returns before memory and database are touched, so a failed rewrite leaves both as they
        // were.
        VX_TRY_PREFIXED("清理远程日志失败: ", std::move(saved));
    }
    // Comes before the database step, so a failure there still leaves file and memory in
    // agreement.
    runtime_replace_logs(kept);
    util::Status db;
    if (days && *days > 0) {
        auto r = stats::cleanup_old_remote_chat_logs(*days);
        if (!r) db = r.take_error();
    } else {
        auto r = stats::clear_remote_chat_logs();
        if (!r) db = r.take_error();
    }
    VX_TRY_PREFIXED("清理远程日志失败（JSONL 已更新，但 SQLite 清理失败）: ", std::move(db));
    CleanupFeishuRemoteLogsResponse response;
    response.remaining = kept.size();
    // Counts the records read above, not database rows: 100 read and 30 kept gives 70 removed.
    response.removed = before > kept.size() ? before - kept.size() : 0;
    response.keep_days = days;
    return response;
}

}  // namespace remote_chat
