// Favorites, application events, the remote-chat log mirror, and the database-wide figures.
#include <ctime>
#include "util/time_format.hpp"
#include "home/home.hpp"

#include "config/settings.hpp"
#include "debug_trace/debug_trace.hpp"
#include "stats/internal.hpp"
#include "stats/stat.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;
using util::sqlite::ColumnType;
using util::sqlite::Connection;
using util::sqlite::Statement;

namespace stats {

namespace {

// Gives the current UTC time as 19 characters, such as "2031-04-09 07:05:03". Every field is
// zero-padded, so the text order that list_favorites sorts by is also the time order. The other
// tables here get RFC 3339 text instead, so the two forms must not be compared with each other.
std::string utc_favorite_time() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills the local tm; plain gmtime would hand out a static buffer that other threads may
    // overwrite.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// now − days × 86400 s, in the text form `created_at` is compared in.
std::string cutoff_text(std::uint32_t days) {
    using namespace std::chrono;
    // Splits the clock into whole seconds and the nanoseconds left over, so the cutoff keeps its
    // sub-second part: 5,250,000,000 ns becomes 5 s and 250,000,000 ns.
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    auto nanos = static_cast<std::uint32_t>(ns % 1000000000);
    // The cast comes before the multiplication because 32-bit arithmetic would wrap from 49,711
    // days on. With 30 days, 2,592,000 seconds are taken off.
    return util::time_format::rfc3339_utc(secs - static_cast<std::int64_t>(days) * 86400, nanos);
}

// For columns where a damaged value should not cost the caller the whole row: no text gives "".
// Use lenient_opt where the caller must tell a missing value from an empty one.
std::string lenient_text(const Statement& row, int i) {
    return row.column_strict_text(i).value_or("");
}
std::optional<std::string> lenient_opt(const Statement& row, int i) {
    return row.column_strict_text(i);
}
// The column count is checked first so the type is never asked of a column the row lacks. The type
// check keeps SQLite from converting text or a real to a number: whatever is not stored as an
// integer reads as 0.
std::int64_t lenient_int(const Statement& row, int i) {
    if (i >= row.column_count() || row.column_type(i) != ColumnType::Integer) return 0;
    return row.column_int64(i);
}

// Shared body of the deletes in this file that report failure. It binds `param` to ?1 when there
// is one, so `sql` must have exactly that placeholder or none, and returns the number of rows
// deleted. `prefix` goes before the error of whichever step failed.
util::Result<std::uint64_t> delete_where(const char* sql, const std::optional<std::string>& param,
                                         const std::string& prefix, bool durable = false) {
    return with_conn([&](Connection& conn) -> util::Result<std::uint64_t> {
        // Declared before the statement so that it is destroyed after it: the delete has committed
        // and its statement is gone before synchronous goes back to NORMAL.
        std::optional<DurableCommits> wait_for_disk;
        if (durable) wait_for_disk.emplace(conn);
        auto stmt = VX_TRY_PREFIXED(prefix, conn.prepare(sql));
        if (param) {
            VX_TRY_PREFIXED(prefix, stmt.bind_text(1, *param));
        }
        VX_TRY_PREFIXED(prefix, stmt.run());
        // Read while the connection is still held, since the count belongs to the connection's
        // latest write and another caller's write would replace it.
        return static_cast<std::uint64_t>(conn.changes());
    });
}

// Turns every failure into 0: a statement that does not prepare (a missing table, for instance), a
// failed step, no row, or a value that is not an integer. The caller cannot tell these from a real
// zero.
std::int64_t count_or_zero(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return 0;
    auto row = stmt->step();
    // `!row` is a failed step, `!*row` a step that succeeded without a row; both must be ruled out
    // before the column is read.
    if (!row || !*row || stmt->column_type(0) != ColumnType::Integer) return 0;
    return stmt->column_int64(0);
}

}  // namespace

// ---- favorites ----

util::Result<FavoriteItem> add_favorite(const AddFavoriteRequest& r) {
    return with_durable_conn([&](Connection& conn) -> util::Result<FavoriteItem> {
        // Without its four hyphens a UUID is 32 hex digits, so an id is "fav_" and 32 digits.
        std::string id = util::uuid_v4();
        std::erase(id, '-');
        // The values follow the field order of FavoriteItem. A missing note is stored as empty
        // text rather than NULL, because list_favorites refuses a row with a column that is not
        // text. The same item is bound below and returned, so the caller gets what was stored
        // without reading it back.
        FavoriteItem item{"fav_" + id,       r.session_id,        r.character_id,      r.message_role,
                          r.message_content, r.message_timestamp, r.note.value_or(""), utc_favorite_time()};
        auto stmt = VX_TRY_PREFIXED(
            "添加收藏失败: ",
            conn.prepare(
                "INSERT INTO favorites (id, session_id, character_id, message_role, message_content, "
                "message_timestamp, "
                "note, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        // Same order as the column list of the INSERT: values[0] goes to ?1 and values[7] to ?8. A
        // new column has to be added in both places and in the loop bound.
        const std::string* values[] = {&item.id,           &item.session_id,      &item.character_id,
                                       &item.message_role, &item.message_content, &item.message_timestamp,
                                       &item.note,         &item.created_at};
        for (int i = 0; i < 8; ++i) {
            VX_TRY_PREFIXED("添加收藏失败: ", stmt.bind_text(i + 1, *values[i]));
        }
        VX_TRY_PREFIXED("添加收藏失败: ", stmt.run());
        return item;
    });
}

// Newest first. Limit and offset reach SQLite as given, without the clamping the other lists do;
// SQLite takes a negative limit as no limit and a negative offset as 0.
util::Result<std::vector<FavoriteItem>> list_favorites(const std::optional<std::string>& character_id,
                                                       std::int64_t limit, std::int64_t offset) {
    return with_conn([&](Connection& conn) -> util::Result<std::vector<FavoriteItem>> {
        const char* columns =
            "SELECT id, session_id, character_id, message_role, message_content, message_timestamp, note, "
            "created_at "
            "FROM favorites ";
        std::string sql =
            std::string(columns) + (character_id ? "WHERE character_id = ?1 ORDER BY created_at DESC "
                                                   "LIMIT ?2 OFFSET ?3"
                                                 : "ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
        auto stmt = VX_TRY_PREFIXED("查询收藏列表失败: ", conn.prepare(sql));
        // The counter follows the placeholders of the chosen text. With a character id, limit 20
        // and offset 40 they become ?2 and ?3; without one they are ?1 and ?2. The first failed
        // bind stays in `b` and skips the rest.
        int i = 1;
        util::Status b;
        if (character_id) b = stmt.bind_text(i++, *character_id);
        if (b) b = stmt.bind_int64(i++, limit);
        if (b) b = stmt.bind_int64(i++, offset);
        VX_TRY_PREFIXED("查询收藏列表失败: ", std::move(b));
        std::vector<FavoriteItem> out;
        for (;;) {
            auto row = VX_TRY_PREFIXED("读取收藏记录失败: ", stmt.step());
            if (!row) break;
            std::string cols[8];
            for (int c = 0; c < 8; ++c) {
                auto t = stmt.column_strict_text(c);
                // Stricter than the event and chat lists: one column that is not text fails the
                // whole call, and the rows read so far are dropped. The column number in the
                // message counts from 0.
                if (!t) return util::err("读取收藏记录失败: 第 " + std::to_string(c) + " 列不是文本");
                cols[c] = std::move(*t);
            }
            out.push_back(
                FavoriteItem{cols[0], cols[1], cols[2], cols[3], cols[4], cols[5], cols[6], cols[7]});
        }
        return out;
    });
}

// The row count is dropped, so removing an id that does not exist succeeds too. The last argument
// makes the commit wait for the disk, as for add_favorite.
util::Status remove_favorite(const std::string& favorite_id) {
    VX_TRY(delete_where("DELETE FROM favorites WHERE id = ?1", favorite_id, "删除收藏失败: ", true));
    return {};
}

// ---- application events ----

util::Result<std::vector<AppEvent>> list_app_events(const std::optional<std::string>& level,
                                                    const std::optional<std::string>& category,
                                                    std::uint32_t limit) {
    // The limit is brought into 1..1000, so 0 gives one event, not an empty list.
    if (limit == 0) limit = 1;
    if (limit > 1000) limit = 1000;
    return with_conn([&](Connection& conn) -> util::Result<std::vector<AppEvent>> {
        std::string sql =
            "SELECT id, created_at, level, category, source, message, detail, session_id FROM app_events ";
        // Each filter that is present takes the next placeholder, in the order level, category,
        // limit, and the binds below rely on that order. With only a category, it is ?1 and the
        // limit ?2.
        if (level && category) {
            sql += "WHERE level = ?1 AND category = ?2 ORDER BY created_at DESC LIMIT ?3";
        } else if (level) {
            sql += "WHERE level = ?1 ORDER BY created_at DESC LIMIT ?2";
        } else if (category) {
            sql += "WHERE category = ?1 ORDER BY created_at DESC LIMIT ?2";
        } else {
            sql += "ORDER BY created_at DESC LIMIT ?1";
        }
        auto stmt = VX_TRY_PREFIXED("查询应用事件失败: ", conn.prepare(sql));
        int i = 1;
        util::Status b;
        if (level) b = stmt.bind_text(i++, *level);
        if (b && category) b = stmt.bind_text(i++, *category);
        if (b) b = stmt.bind_int64(i++, limit);
        VX_TRY_PREFIXED("查询应用事件失败: ", std::move(b));
        std::vector<AppEvent> out;
        for (;;) {
            auto row = VX_TRY_PREFIXED("读取应用事件失败: ", stmt.step());
            if (!row) break;
            const Statement& s = stmt;
            // Positions follow the SELECT above. Only detail and session_id can come back absent;
            // the other columns fall back to 0 or empty text, so an odd value never fails the
            // list.
            out.push_back(AppEvent{lenient_int(s, 0), lenient_text(s, 1), lenient_text(s, 2),
                                   lenient_text(s, 3), lenient_text(s, 4), lenient_text(s, 5),
                                   lenient_opt(s, 6), lenient_opt(s, 7)});
        }
        return out;
    });
}

// The comparison is strict, so a row exactly at the cutoff stays. With 0 days the cutoff is the
// present moment and all earlier events go.
util::Result<std::uint64_t> cleanup_old_app_events(std::uint32_t days) {
    return delete_where("DELETE FROM app_events WHERE created_at < ?1", cutoff_text(days),
                        "清理旧事件失败: ");
}

// ---- remote-chat log ----

util::Status record_remote_chat_log(
    const std::string& platform, const std::string& direction, const std::optional<std::string>& chat_id,
    const std::optional<std::string>& message_id, const std::optional<std::string>& event_id,
    const std::optional<std::string>& user_name, const std::optional<std::string>& content_preview,
    const std::string& status, const std::optional<std::string>& error_message,
    const std::optional<std::string>& session_id, const std::optional<std::string>& metadata_json) {
    // Taken before the connection is asked for, so time spent waiting for the lock does not shift
    // the logged time.
    std::string now = util::time_format::rfc3339_utc_now();
    return with_conn([&](Connection& conn) -> util::Status {
        auto stmt = VX_TRY_PREFIXED(
            "写入远程聊天日志失败: ",
            conn.prepare("INSERT INTO remote_chat_logs (created_at, platform, direction, chat_id, "
                         "message_id, event_id, "
                         "user_name, "
                         "content_preview, status, error_message, session_id, metadata_json)\n"
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
        Statement& s = stmt;
        // The numbers follow the column list of the INSERT. After a failed bind the others are
        // skipped and the first error is the one returned, before anything is written.
        util::Status b = s.bind_text(1, now);
        if (b) b = s.bind_text(2, platform);
        if (b) b = s.bind_text(3, direction);
        if (b) b = s.bind_opt_text(4, chat_id);
        if (b) b = s.bind_opt_text(5, message_id);
        if (b) b = s.bind_opt_text(6, event_id);
        if (b) b = s.bind_opt_text(7, user_name);
        if (b) b = s.bind_opt_text(8, content_preview);
        if (b) b = s.bind_text(9, status);
        if (b) b = s.bind_opt_text(10, error_message);
        if (b) b = s.bind_opt_text(11, session_id);
        if (b) b = s.bind_opt_text(12, metadata_json);
        VX_TRY_PREFIXED("写入远程聊天日志失败: ", std::move(b));
        VX_TRY_PREFIXED("写入远程聊天日志失败: ", s.run());
        return {};
    });
}

// The positions are those of the SELECT in list_remote_chat_logs_page, so the two must change
// together. metadata_json is stored with the row but not selected, and so has no place here.
RemoteChatLogItem remote_chat_log_from_row(const Statement& row) {
    RemoteChatLogItem item;
    item.id = lenient_int(row, 0);
    item.created_at = lenient_text(row, 1);
    item.platform = lenient_text(row, 2);
    item.direction = lenient_text(row, 3);
    item.chat_id = lenient_opt(row, 4);
    item.message_id = lenient_opt(row, 5);
    item.event_id = lenient_opt(row, 6);
    item.user_name = lenient_opt(row, 7);
    item.content_preview = lenient_opt(row, 8);
    item.status = lenient_text(row, 9);
    item.error_message = lenient_opt(row, 10);
    item.session_id = lenient_opt(row, 11);
    return item;
}

// Counts and reads within one unit of work, so no other call in this process can change the table
// between the two queries.
util::Result<RemoteChatLogPage> list_remote_chat_logs_page(const std::optional<std::string>& platform,
                                                           std::uint32_t limit, std::uint64_t offset) {
    if (limit == 0) limit = 1;
    if (limit > 500) limit = 500;
    // SQLite integers are signed 64-bit. A larger offset cast directly would turn negative, which
    // SQLite reads as 0, giving the first page instead of an empty one.
    auto off = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX));
    return with_conn([&](Connection& conn) -> util::Result<RemoteChatLogPage> {
        RemoteChatLogPage page;
        {
            // The total uses the platform filter but neither limit nor offset, so a caller can
            // work out the pages: 1,200 rows at 500 a page make three. The block ends this
            // statement before the page query is prepared.
            const std::string e = "统计远程聊天日志失败: ";
            auto stmt = VX_TRY_PREFIXED(
                e, conn.prepare(platform ? "SELECT COUNT(*) FROM remote_chat_logs WHERE platform = ?1"
                                         : "SELECT COUNT(*) FROM remote_chat_logs"));
            if (platform) {
                VX_TRY_PREFIXED(e, stmt.bind_text(1, *platform));
            }
            auto row = VX_TRY_PREFIXED(e, stmt.step());
            // COUNT(*) without grouping yields one row even for an empty table, so no row is an
            // error and not a zero.
            if (!row) return util::err(e + "没有结果");
            std::int64_t n = stmt.column_int64(0);
            page.total = n < 0 ? 0 : static_cast<std::uint64_t>(n);
        }
        const char* columns =
            "SELECT id, created_at, platform, direction, chat_id, message_id, event_id, user_name, "
            "content_preview, "
            "status, error_message, session_id FROM remote_chat_logs ";
        // The id settles the order of rows with the same created_at; without it, rows could repeat
        // or go missing between pages.
        std::string sql =
            std::string(columns) +
            (platform ? "WHERE platform = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3"
                      : "ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2");
        auto stmt = VX_TRY_PREFIXED("查询远程聊天日志失败: ", conn.prepare(sql));
        int i = 1;
        util::Status b;
        if (platform) b = stmt.bind_text(i++, *platform);
        if (b) b = stmt.bind_int64(i++, limit);
        if (b) b = stmt.bind_int64(i++, off);
        VX_TRY_PREFIXED("查询远程聊天日志失败: ", std::move(b));
        for (;;) {
            auto row = VX_TRY_PREFIXED("读取远程聊天日志失败: ", stmt.step());
            if (!row) break;
            page.items.push_back(remote_chat_log_from_row(stmt));
        }
        return page;
    });
}

util::Result<std::uint64_t> clear_remote_chat_logs() {
    return delete_where("DELETE FROM remote_chat_logs", std::nullopt, "清空远程聊天日志失败: ");
}

util::Result<std::uint64_t> cleanup_old_remote_chat_logs(std::uint32_t days) {
    return delete_where("DELETE FROM remote_chat_logs WHERE created_at < ?1", cutoff_text(days),
                        "清理远程聊天日志失败: ");
}

// ---- database-wide ----

util::Result<DatabaseStats> get_database_stats() {
    // Each figure is read on its own, so one that cannot be read shows as 0 and the others still
    // stand. schema_version keeps its default, the constant compiled in, and is not read from the
    // file.
    return with_conn([](Connection& conn) -> util::Result<DatabaseStats> {
        DatabaseStats s;
        s.usage_events = count_or_zero(conn, "SELECT COUNT(*) FROM usage_events");
        s.pricing_rules = count_or_zero(conn, "SELECT COUNT(*) FROM pricing_rules");
        s.memory_entries = count_or_zero(conn, "SELECT COUNT(*) FROM memory_entries");
        s.app_events = count_or_zero(conn, "SELECT COUNT(*) FROM app_events");
        s.remote_chat_logs = count_or_zero(conn, "SELECT COUNT(*) FROM remote_chat_logs");
        // Page size times page count, for example 4096 × 2500 = 10,240,000 bytes. If either cannot
        // be read, the product is 0.
        s.db_size_bytes = count_or_zero(conn, "PRAGMA page_size") * count_or_zero(conn, "PRAGMA page_count");
        return s;
    });
}

// Only builds the two paths: it does not use the connection or check that the file exists.
StatStorageInfo get_stat_storage_info() {
    fs::path dir = home::get_vexalo_dir() / "stat";
    return StatStorageInfo{util::utf8_lossy(dir.string()), util::utf8_lossy((dir / "usage.sqlite3").string())};
}

namespace {

// Whether the table has a row older than the cutoff: a read, which another process's write lock
// never holds up.
bool has_rows_before(Connection& conn, const char* sql, const std::string& cutoff) {
    // A failure at any step counts as nothing old, so the caller just skips that table's delete.
    auto stmt = conn.prepare(sql);
    if (!stmt || !stmt->bind_text(1, cutoff)) return false;
    auto row = stmt->step();
    return row && *row;
}

// Start-up's cleaning: deletes only when there is something old, and waits only briefly for a
// write lock another process holds (the rows go at a later start then), so the commands that
// share the connection are never held up behind it.
void clean_diagnostic_rows(std::uint32_t days) {
    // One cutoff serves the checks and the deletes, so both judge the rows by the same moment.
    const std::string cutoff = cutoff_text(days);
    (void)with_conn([&](Connection& conn) -> util::Status {
        const bool old_events =
            has_rows_before(conn, "SELECT 1 FROM app_events WHERE created_at < ?1 LIMIT 1", cutoff);
        const bool old_logs =
            has_rows_before(conn, "SELECT 1 FROM remote_chat_logs WHERE created_at < ?1 LIMIT 1", cutoff);
        // Leaves before the timeout is touched or a write lock is asked for, so a start with
        // nothing old only reads.
        if (!old_events && !old_logs) return {};
        (void)conn.set_busy_timeout_ms(internal::kCleaningBusyTimeoutMs);
        const std::pair<bool, const char*> deletes[] = {
            {old_events, "DELETE FROM app_events WHERE created_at < ?1"},
            {old_logs, "DELETE FROM remote_chat_logs WHERE created_at < ?1"},
        };
        // Failures are passed over instead of returned: an early return would leave the short
        // timeout on the shared connection. Each delete also stands alone, so a lock that stops
        // the first does not keep the second from being tried.
        for (const auto& [old, sql] : deletes) {
            if (!old) continue;
            if (auto stmt = conn.prepare(sql); stmt && stmt->bind_text(1, cutoff)) (void)stmt->run();
        }
        (void)conn.set_busy_timeout_ms(internal::kBusyTimeoutMs);
        return {};
    });
}

}  // namespace

// The outcome of the database part is not looked at, so the traces are cleaned even when the
// database cannot be opened.
void cleanup_old_diagnostic_records(std::uint32_t days) {
    clean_diagnostic_rows(days);
    debug_trace::cleanup_old_traces(days);
}

}  // namespace stats
