/*
 * Wraps SQLite handles in move-only owners and turns its result codes into Result errors carrying
 * the library's message. A Connection opens the database and compiles SQL into Statements, which
 * are bound, stepped and read column by column. Statements from prepare_cached live in the
 * connection's cache and are lent out through a CachedStatement, whose destructor resets them and
 * marks them free. Such a loan must therefore end before its connection is closed.
 */
#include "util/sqlite.hpp"

#include <sqlite3.h>

#include <map>
#include <utility>

namespace util::sqlite {

namespace {

// The connection's own message comes first because it names the table or constraint; the generic
// text for the code is used only without a handle or message.
std::string message_of(sqlite3* db, int rc) {
    if (db != nullptr) {
        const char* m = sqlite3_errmsg(db);
        if (m != nullptr && *m != '\0') return m;
    }
    return sqlite3_errstr(rc);
}

}  // namespace

// ---- Statement ----

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

// The statement held so far is finalised before the new one is taken. db_ is only borrowed for
// error messages and is never closed here.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Status Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return {};
    return err(message_of(db_, rc));
}

Status Statement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view may end before the statement
// is stepped. Parameter indexes start at 1, whereas column indexes start at 0.
Status Statement::bind_text(int index, std::string_view value) {
    return check_bind(
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Status Statement::bind_opt_int64(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
}

Status Statement::bind_opt_double(int index, std::optional<double> value) {
    return value ? bind_double(index, *value) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(message_of(db_, rc));
}

// Rows are stepped over and dropped, so a statement that returns some still runs to its end.
Status Statement::run() {
    for (;;) {
        auto r = VX_TRY(step());
        if (!r) return {};
    }
}

// sqlite3_reset keeps the bindings, so they are cleared separately; otherwise a parameter left
// unbound next time would reuse the old value. The reset's return code only repeats the last
// step's failure and is ignored.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
    return sqlite3_column_double(stmt_, index);
}

// NULL gives nullopt, and other types are converted, so the integer 42 reads as "42". The text
// must be fetched before its length, because that call may convert the value and the byte count
// has to describe the converted form. Using the count keeps embedded zero bytes.
std::optional<std::string> Statement::column_text(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    if (p == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// Unlike column_text this converts nothing: the integer 42 gives nullopt, as does an index out of
// range.
std::optional<std::string> Statement::column_strict_text(int index) const {
    if (index < 0 || index >= column_count()) return std::nullopt;
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
    return column_text(index);
}

// Keeps NULL apart from a stored 0, which column_int64 cannot do.
std::optional<std::int64_t> Statement::column_opt_int64(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, index);
}

std::optional<double> Statement::column_opt_double(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(stmt_, index);
}

std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n != nullptr ? std::string(n) : std::string();
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(Statement&& one_off) : own_(std::move(one_off)) {
    // stmt_ points into this object's own own_, so every move has to set it again.
    stmt_ = &*own_;
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      own_(std::move(other.own_)) {
    // The pointer taken from other refers to the statement inside other, so it is redirected to
    // the one moved here. A moved-from optional still counts as filled, hence the reset below.
    if (own_) stmt_ = &*own_;
    other.own_.reset();
}

// A one-off statement is finalised by own_ and needs nothing here. A kept one is reset before it
// is marked free, so the next borrower finds no old bindings and no half-read query holds its read
// transaction open.
CachedStatement::~CachedStatement() {
    if (stmt_ == nullptr || own_) return;
    stmt_->reset();
    *in_use_ = false;
}

// ---- Connection ----

struct Connection::StatementCache {
    struct Kept {
        Statement stmt;
        bool in_use = false;
    };
    // Node-based: a kept entry never moves while a CachedStatement points at it.
    std::map<std::string, Kept, std::less<>> kept;
};

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
    close();
}

// Moving the cache pointer leaves its entries where they are, so statements on loan stay valid
// across the move.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Result<Connection> Connection::open(const std::string& path) {
    // c_str() would end at the zero byte and a different file would be opened.
    if (path.find('\0') != std::string::npos) return err("路径包含空字符");
    sqlite3* db = nullptr;
    // With SQLITE_OPEN_URI a path that begins with "file:" is read as a URI. SQLITE_OPEN_NOMUTEX
    // means a connection must not be used by two threads at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed,
        // so the text is copied first.
        std::string m = message_of(db, rc);
        sqlite3_close_v2(db);
        return err(m);
    }
    // From here on codes carry their detail, for example 2067 for a unique constraint instead of
    // plain 19.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Status Connection::set_busy_timeout_ms(int ms) {
    int rc = sqlite3_busy_timeout(db_, ms);
    if (rc != SQLITE_OK) return err(message_of(db_, rc));
    return {};
}

// Runs several statements separated by semicolons and stops at the first failure; outside a
// transaction the earlier ones keep their effect.
Status Connection::exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string m = msg != nullptr ? std::string(msg) : message_of(db_, rc);
    sqlite3_free(msg);
    return err(m);
}

// Only the first statement in sql is compiled, and text after it is ignored. Blank or comment-only
// SQL compiles to no statement and is reported as an error.
Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return err(message_of(db_, rc));
    }
    if (stmt == nullptr) return err("空的 SQL 语句");
    return Statement(stmt, db_);
}

// The exact SQL text is the key, and entries stay until the connection closes, so this suits fixed
// texts with bound parameters rather than SQL with values written into it.
Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_unique<StatementCache>();
    auto it = cache_->kept.find(sql);
    if (it != cache_->kept.end()) {
        if (!it->second.in_use) {
            it->second.in_use = true;
            return CachedStatement(&it->second.stmt, &it->second.in_use);
        }
        // The kept statement is busy, as when a query runs inside a loop over the same query. A
        // separate one is compiled so the outer loop keeps its position.
        auto fresh = VX_TRY(prepare(sql));
        return CachedStatement(std::move(fresh));
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return err(message_of(db_, rc));
    }
    if (stmt == nullptr) return err("空的 SQL 语句");
    // The entry is added only after compiling succeeded, so failed SQL leaves nothing in the
    // cache.
    auto& kept = cache_->kept[std::string(sql)];
    kept.stmt = Statement(stmt, db_);
    kept.in_use = true;
    return CachedStatement(&kept.stmt, &kept.in_use);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::string Connection::last_error() const {
    // The handle is null after close() or after being moved from.
    return db_ != nullptr ? sqlite3_errmsg(db_) : "数据库未打开";
}

void Connection::close() {
    // Kept statements are finalised first, so the handle closes at once instead of lingering.
    cache_.reset();
    if (db_ != nullptr) {
        // close_v2 also accepts a connection with Statements still alive, and the handle is then
        // freed when the last of them is finalised. Clearing db_ makes a second close() do
        // nothing.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

}  // namespace util::sqlite
