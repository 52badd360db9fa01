// The statistics database: location, the one held connection, connection settings, schema and the
// migration cascade up to version 6.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "stats/internal.hpp"
#include "stats/open_mark.hpp"
#include "stats/stat.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;
using util::sqlite::Connection;

namespace stats {

namespace {

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -8000;"
    "PRAGMA mmap_size = 67108864;";

constexpr const char* kBaseSchema = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL
);
INSERT OR IGNORE INTO schema_version (id, version) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS pricing_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider_name TEXT NOT NULL DEFAULT '',
    protocol TEXT NOT NULL DEFAULT '',
    model_id TEXT NOT NULL,
    prompt_price_per_million REAL NOT NULL,
    completion_price_per_million REAL NOT NULL,
    currency TEXT NOT NULL DEFAULT 'USD',
    note TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(provider_name, protocol, model_id)
);
CREATE TABLE IF NOT EXISTS usage_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    source TEXT NOT NULL,
    status TEXT NOT NULL,
    session_id TEXT,
    request_id TEXT,
    mode TEXT,
    requested_role TEXT,
    effective_role TEXT,
    provider_name TEXT,
    protocol TEXT,
    model_id TEXT,
    base_url TEXT,
    prompt_tokens INTEGER,
    completion_tokens INTEGER,
    total_tokens INTEGER,
    prompt_price_per_million REAL,
    completion_price_per_million REAL,
    currency TEXT,
    prompt_cost REAL,
    completion_cost REAL,
    total_cost REAL,
    source_name TEXT,
    source_label TEXT,
    source_platform TEXT,
    source_chat_id TEXT,
    source_message_id TEXT,
    source_event_id TEXT,
    user_chars INTEGER,
    assistant_chars INTEGER,
    attachments_count INTEGER,
    error_message TEXT,
    metadata_json TEXT
);
CREATE TABLE IF NOT EXISTS openrouter_model_prices (
    model_id TEXT PRIMARY KEY,
    prompt_per_token_usd REAL NOT NULL,
    completion_per_token_usd REAL NOT NULL,
    fetched_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_events_created_at ON usage_events(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_usage_events_session_created_at ON usage_events(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_usage_events_model_created_at ON usage_events(provider_name, model_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_usage_events_status_created_at ON usage_events(status, created_at DESC);
)SQL";

constexpr const char* kStep1 = R"SQL(
CREATE TABLE IF NOT EXISTS memory_entries (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]',
    enabled INTEGER NOT NULL DEFAULT 1,
    source TEXT NOT NULL DEFAULT 'manual',
    source_session_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_entries_updated ON memory_entries(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_entries_enabled ON memory_entries(enabled, updated_at DESC);
)SQL";

constexpr const char* kStep2 = R"SQL(
CREATE TABLE IF NOT EXISTS app_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    level TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL,
    detail TEXT,
    session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_app_events_created_at ON app_events(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_app_events_level_created_at ON app_events(level, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_app_events_category ON app_events(category, created_at DESC);
CREATE TABLE IF NOT EXISTS remote_chat_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    platform TEXT NOT NULL,
    direction TEXT NOT NULL DEFAULT '',
    chat_id TEXT,
    message_id TEXT,
    event_id TEXT,
    user_name TEXT,
    content_preview TEXT,
    status TEXT NOT NULL DEFAULT 'ok',
    error_message TEXT,
    session_id TEXT,
    metadata_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_remote_chat_logs_created_at ON remote_chat_logs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_remote_chat_logs_platform ON remote_chat_logs(platform, created_at DESC);
)SQL";

struct ColumnDecl {
    const char* name;
    const char* declaration;
};

constexpr ColumnDecl kStep3Columns[] = {
    {"memory_type", "memory_type TEXT NOT NULL DEFAULT 'semantic'"},
    {"scope", "scope TEXT NOT NULL DEFAULT 'global'"},
    {"workspace_id", "workspace_id TEXT"},
    {"salience", "salience REAL NOT NULL DEFAULT 0.6"},
    {"confidence", "confidence REAL NOT NULL DEFAULT 0.7"},
    {"hit_count", "hit_count INTEGER NOT NULL DEFAULT 0"},
    {"last_used_at", "last_used_at TEXT"},
    {"invalidated_at", "invalidated_at TEXT"},
};

constexpr const char* kStep3Indexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_memory_entries_scope_workspace ON memory_entries(scope, workspace_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_entries_active ON memory_entries(enabled, invalidated_at, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_entries_type_active ON memory_entries(memory_type, enabled, invalidated_at, updated_at DESC);
)SQL";

struct FixUp {
    const char* sql;
    const char* error_prefix;
};

constexpr FixUp kStep3FixUps[] = {
    {"UPDATE memory_entries SET memory_type = 'semantic' WHERE memory_type IS NULL OR TRIM(memory_type) = ''",
     "修正 memory_type 默认值失败: "},
    {"UPDATE memory_entries SET scope = 'global' WHERE scope IS NULL OR TRIM(scope) = ''",
     "修正 scope 默认值失败: "},
    {"UPDATE memory_entries SET salience = 0.6 WHERE salience IS NULL", "修正 salience 默认值失败: "},
    {"UPDATE memory_entries SET confidence = 0.7 WHERE confidence IS NULL", "修正 confidence 默认值失败: "},
    {"UPDATE memory_entries SET hit_count = 0 WHERE hit_count IS NULL OR hit_count < 0",
     "修正 hit_count 默认值失败: "},
};

constexpr const char* kStep4Index =
    "CREATE INDEX IF NOT EXISTS idx_memory_entries_character ON memory_entries(character_id, enabled, "
    "updated_at DESC);";

constexpr const char* kStep5 = R"SQL(
CREATE TABLE IF NOT EXISTS favorites (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    character_id TEXT NOT NULL DEFAULT '',
    message_role TEXT NOT NULL DEFAULT '',
    message_content TEXT NOT NULL DEFAULT '',
    message_timestamp TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_favorites_character ON favorites(character_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_favorites_session ON favorites(session_id, created_at DESC);
)SQL";

util::Status exec_or(Connection& conn, const std::string& sql, const std::string& prefix) {
    VX_TRY_PREFIXED(prefix, conn.exec(sql));
    return {};
}

constexpr std::int32_t kCurrentVersion = 6;

// The tables and indexes that the base schema creates when missing, read from its own text.
std::vector<std::string> base_schema_names() {
    std::vector<std::string> names;
    const std::string_view sql = kBaseSchema;
    for (std::string_view marker : {"CREATE TABLE IF NOT EXISTS ", "CREATE INDEX IF NOT EXISTS "}) {
        for (std::size_t at = sql.find(marker); at != std::string_view::npos; at = sql.find(marker, at)) {
            at += marker.size();
            std::size_t end = sql.find_first_of(" (", at);
            names.emplace_back(sql.substr(at, end - at));
        }
    }
    return names;
}

// True when the file already holds everything the base schema would create: then opening it needs
// no write, and so no write lock that another process may be holding.
bool base_schema_present(Connection& conn) {
    static const std::vector<std::string> wanted = base_schema_names();
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
    if (!stmt) return false;
    std::set<std::string> present;
    for (;;) {
        auto row = stmt->step();
        if (!row) return false;
        if (!*row) break;
        if (auto name = stmt->column_strict_text(0)) present.insert(*name);
    }
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& n) { return present.contains(n); });
}

// The stored version as a signed 32-bit number; anything unreadable counts as 0.
std::int32_t read_version(Connection& conn) {
    auto stmt = conn.prepare("SELECT version FROM schema_version WHERE id = 1");
    if (!stmt) return 0;
    auto row = stmt->step();
    if (!row || !*row) return 0;
    if (stmt->column_type(0) != util::sqlite::ColumnType::Integer) return 0;
    std::int64_t v = stmt->column_int64(0);
    if (v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<std::int32_t>(v);
}

util::Status migrate(Connection& conn, std::uint32_t v) {
    if (v == 0) {
        VX_TRY(exec_or(conn, kStep1, "迁移 memory_entries 表失败: "));
    }
    if (v <= 1) {
        VX_TRY(exec_or(conn, kStep2, "迁移 app_events / remote_chat_logs 表失败: "));
    }
    if (v <= 2) {
        for (const ColumnDecl& c : kStep3Columns) {
            VX_TRY(add_column_if_missing(conn, c.name, c.declaration));
        }
        VX_TRY(exec_or(conn, kStep3Indexes, "创建 memory_entries v3 索引失败: "));
        for (const FixUp& f : kStep3FixUps) {
            VX_TRY(exec_or(conn, f.sql, f.error_prefix));
        }
    }
    if (v <= 3) {
        VX_TRY(add_column_if_missing(conn, "character_id", "character_id TEXT"));
        VX_TRY(exec_or(conn, kStep4Index, "创建 memory_entries v4 索引失败: "));
    }
    if (v <= 4) {
        VX_TRY(exec_or(conn, kStep5, "迁移 favorites 表失败: "));
        if (auto s = exec_or(conn, "UPDATE schema_version SET version = 5 WHERE id = 1",
                             "更新 schema_version 失败: ");
            !s)
            return s;
    }
    if (v <= 5) {
        // The per-day usage rollup, filled from the events already recorded.
        VX_TRY(internal::rebuild_usage_rollup(conn));
        if (auto s = exec_or(conn, "UPDATE schema_version SET version = 6 WHERE id = 1",
                             "更新 schema_version 失败: ");
            !s)
            return s;
    }
    // Whatever the stored version says, a rollup that lost its table or a trigger is rebuilt.
    return internal::ensure_usage_rollup(conn);
}

// Resolves links as far as the path exists; the rest is kept as written.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return r;
}

// Component-wise comparison that ignores doubled and trailing separators.
bool same_components(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& c : p) {
            std::string s = c.string();
            if (s.empty() || s == ".") continue;
            out.push_back(std::move(s));
        }
        return out;
    };
    return parts(a) == parts(b);
}

// The file a connection has open as its main database, as SQLite names it; empty when none.
util::Result<std::string> main_file_of(Connection& conn) {
    auto cached = VX_TRY_PREFIXED("读取数据库列表失败: ", conn.prepare_cached("PRAGMA database_list"));
    util::sqlite::Statement& stmt = *cached;
    for (;;) {
        auto row = VX_TRY_PREFIXED("读取数据库列表失败: ", stmt.step());
        if (!row) return std::string();
        if (stmt.column_strict_text(1).value_or("") != "main") continue;
        return util::trim_copy(stmt.column_strict_text(2).value_or(""));
    }
}

bool file_matches_path(const std::string& file, const fs::path& path) {
    if (file.empty()) return false;
    // Equal as written needs no file-system lookups; otherwise compare with links resolved.
    if (same_components(fs::path(file), path)) return true;
    return same_components(resolved(fs::path(file)), resolved(path));
}

// STAT_DB: the one connection, created on first use, and reached only under its lock (holder()).
// The connection's main file never changes while it is open, so its name is read once, when it
// opens, and not asked of SQLite before every unit of work under the lock.
struct Holder {
    // This process's mark of the open file; declared before conn so that it goes after it.
    std::optional<internal::OpenMark> mark;
    std::optional<Connection> conn;
    std::string main_file;
    // Set when the quick check at the opening found the file damaged: every use then fails with
    // this text, so that the views show it and nothing more is written into the file.
    std::optional<std::string> damage;
    // Set at the process's end: nothing opens the file again.
    bool closed = false;

    // Closes the connection, then drops the mark: a clean close.
    void close() {
        conn.reset();
        mark.reset();
        main_file.clear();
        damage.reset();
    }
};

// The folder of the marks of open connections, beside the file.
fs::path open_marks_dir(const fs::path& db) {
    return fs::path(db.string() + ".open");
}

// The integrity check: the database's own quick check, which reads every page once. Gives the first
// problem it reports, or none when the file is sound.
std::optional<std::string> quick_check(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA quick_check(1)");
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::nullopt;
    std::string first = stmt->column_text(0).value_or("");
    if (first == "ok") return std::nullopt;
    return first;
}

util::Guarded<Holder>& holder() {
    static util::Guarded<Holder> h;
    return h;
}

// Makes sure `h.conn` is open on the current location. Called with the lock held.
util::Status ensure_open_locked(Holder& h) {
    fs::path path = stat_db_path();
    if (h.conn && file_matches_path(h.main_file, path)) {
        if (h.damage) return util::err(*h.damage);
        return {};
    }
    if (h.closed) return util::err("统计数据库已关闭");
    // A full read of a large file costs seconds, so the file is checked only when some earlier
    // process ended with it open, or when this opening cannot leave a mark of its own. The marks
    // of those ends stay until a check finds the file sound, so every later opening checks again
    // while the file is damaged.
    const fs::path marks_dir = open_marks_dir(path);
    const std::vector<fs::path> left = internal::left_marks(marks_dir);
    std::optional<internal::OpenMark> mark = internal::OpenMark::create(marks_dir);
    const bool check = !left.empty() || !mark;
    auto fresh = init_connection();
    if (!fresh) return fresh.take_error();
    h.close();
    if (mark) h.mark.emplace(std::move(*mark));
    h.conn.emplace(std::move(*fresh));
    h.main_file = VX_TRY(main_file_of(*h.conn));
    if (!check) return {};
    if (auto problem = quick_check(*h.conn)) {
        h.damage = "统计数据库已损坏 " + path.string() + ": " + *problem;
        return util::err(*h.damage);
    }
    internal::clear_left_marks(left);
    return {};
}

}  // namespace

fs::path stat_db_path() {
    return home::get_vexalo_dir() / "stat" / "usage.sqlite3";
}

util::Result<Connection> init_connection() {
    fs::path dir = home::get_vexalo_dir() / "stat";
    VX_TRY_PREFIXED("创建统计目录失败 ", util::create_private_directories(dir));

    fs::path path = stat_db_path();
    // SQLite makes a new database with the umask's modes and gives its journal files the modes of
    // the database: made here first, the whole set is the user's alone.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    auto conn =
        VX_TRY_PREFIXED("打开统计数据库失败 " + path.string() + ": ", Connection::open(path.string()));
    VX_TRY_PREFIXED("配置统计数据库 busy_timeout 失败: ", conn.set_busy_timeout_ms(internal::kBusyTimeoutMs));
    VX_TRY_PREFIXED("初始化统计数据库 PRAGMA 失败: ", conn.exec(kPragmas));
    // A file at the current version with its whole base schema is used as it is, with reads only;
    // the rollup check below writes only when a part of the rollup is missing.
    if (read_version(conn) == kCurrentVersion && base_schema_present(conn)) {
        VX_TRY(internal::ensure_usage_rollup(conn));
        return conn;
    }
    VX_TRY_PREFIXED("初始化统计数据库结构失败: ", conn.exec(kBaseSchema));
    std::int32_t version = read_version(conn);
    VX_TRY(migrate(conn, static_cast<std::uint32_t>(version)));
    return conn;
}

util::Result<bool> connection_matches_path(Connection& conn, const fs::path& path) {
    return file_matches_path(VX_TRY(main_file_of(conn)), path);
}

util::Status add_column_if_missing(Connection& conn, const std::string& column,
                                   const std::string& declaration) {
    const std::string table = "memory_entries";
    auto stmt =
        VX_TRY_PREFIXED("读取表结构失败(" + table + "): ", conn.prepare("PRAGMA table_info(" + table + ")"));
    const std::string wanted = util::ascii_lower(column);
    for (;;) {
        auto row = VX_TRY_PREFIXED("读取表结构失败(" + table + "): ", stmt.step());
        if (!row) break;
        auto name = stmt.column_strict_text(1);
        if (name && util::ascii_lower(*name) == wanted) return {};
    }
    VX_TRY_PREFIXED("迁移 " + table + "." + column + " 字段失败: ",
                    conn.exec("ALTER TABLE " + table + " ADD COLUMN " + declaration));
    return {};
}

namespace detail {

util::Status with_conn_impl(const std::function<void(Connection&)>& work) {
    auto h = holder().lock();
    VX_TRY(ensure_open_locked(*h));
    work(*h->conn);
    return {};
}

}  // namespace detail

util::Status ensure_stat_store() {
    return ensure_open_locked(*holder().lock());
}

void release_runtime_connection() {
    holder().lock()->close();
}

void close_stat_store_at_exit() {
    auto h = holder().lock();
    h->close();
    h->closed = true;
}

util::Status vacuum_database() {
    return with_conn([](Connection& conn) -> util::Status {
        VX_TRY_PREFIXED("WAL checkpoint 失败: ", conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        return {};
    });
}

}  // namespace stats
