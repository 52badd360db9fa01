#pragma once
// A small RAII layer over the sqlite3 C API. One `Connection` owns one database handle; one
// `Statement` owns one prepared statement. Values only ever reach SQL through bound parameters.
// Nothing here throws: every failure is an error text holding SQLite's own message.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace util::sqlite {

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in "?1".
    Status bind_null(int index);
    Status bind_int64(int index, std::int64_t value);
    Status bind_double(int index, double value);
    Status bind_text(int index, std::string_view value);
    Status bind_opt_text(int index, const std::optional<std::string>& value);
    Status bind_opt_int64(int index, std::optional<std::int64_t> value);
    Status bind_opt_double(int index, std::optional<double> value);

    // Advances to the next row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs a statement that yields no rows of interest to completion.
    Status run();
    void reset();

    int column_count() const;
    ColumnType column_type(int index) const;
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;
    // The column as text; absent when it is NULL (a number is converted by SQLite).
    std::optional<std::string> column_text(int index) const;
    // The column only when SQLite stores it as text; absent otherwise.
    std::optional<std::string> column_strict_text(int index) const;
    std::optional<std::int64_t> column_opt_int64(int index) const;
    std::optional<double> column_opt_double(int index) const;
    // Name of a result column; empty when out of range.
    std::string column_name(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Status check_bind(int rc);
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

class Connection;

// A borrowed use of a statement that its connection keeps prepared (see
// `Connection::prepare_cached`). Going out of scope resets the statement and clears its bindings, so
// it holds no read snapshot afterwards and the next use starts clean. It must not outlive the
// connection.
class CachedStatement {
  public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() { return *stmt_; }
    Statement* operator->() { return stmt_; }

  private:
    friend class Connection;
    CachedStatement(Statement* kept, bool* in_use) : stmt_(kept), in_use_(in_use) {}
    explicit CachedStatement(Statement&& one_off);
    Statement* stmt_ = nullptr;
    bool* in_use_ = nullptr;        // the kept statement's busy mark; null for a one-off
    std::optional<Statement> own_;  // a one-off statement, when the kept one was busy
};

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the file read-write (created when missing), with URI names allowed and without
    // SQLite's own connection mutex: the caller serialises every use.
    static Result<Connection> open(const std::string& path);

    bool is_open() const { return db_ != nullptr; }
    Status set_busy_timeout_ms(int ms);
    // Runs one or more statements that take no parameters (schema text, PRAGMA batches).
    Status exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement for `sql`, prepared on first use with SQLITE_PREPARE_PERSISTENT and kept for
    // the life of the connection, for the few fixed statements that run on every call. A text
    // whose kept statement is still held by an outer use gets a one-off statement instead. The
    // SQL must be fixed text: every distinct text stays prepared until the connection closes.
    Result<CachedStatement> prepare_cached(std::string_view sql);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    std::string last_error() const;
    void close();

  private:
    struct StatementCache;
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

}  // namespace util::sqlite
