// The structured memory's rows in `memory_entries`: the tolerant row reader and the table
// operations (page, count, lookup, scope and prompt listings, upsert, batch import, mark used,
// delete, clear). Each runs on the one statistics connection with its lock held for the whole
// operation, the batch import for its whole transaction.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "stats/stat.hpp"
#include "util/text.hpp"

using util::sqlite::ColumnType;
using util::sqlite::Connection;
using util::sqlite::Statement;

namespace stats {

namespace {

// The column order here is a contract: memory_entry_row_from_row reads by position, 0 for id up to
// 16 for invalidated_at. A column added or moved here must be moved there too, in its index and in
// its names table.
constexpr std::string_view kEntrySelectHead =
    "SELECT id, title, content, tags, enabled, source, source_session_id, created_at, updated_at, "
    "memory_type, scope, workspace_id, salience, confidence, hit_count, last_used_at, invalidated_at "
    "FROM memory_entries";

// Placeholder ?n belongs to the n-th column in the list, and bind_row binds by the same numbers.
// The text ends in a line break so that an ON CONFLICT clause can be joined on directly.
constexpr std::string_view kEntryInsertLines =
    "INSERT INTO memory_entries (\n"
    "  id, title, content, tags, enabled, source, source_session_id, created_at, updated_at,\n"
    "  memory_type, scope, workspace_id, salience, confidence, hit_count, last_used_at, invalidated_at\n"
    ")\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)\n";

// What happens to a row whose id is already stored. created_at is absent from the list, so the
// first creation time survives later writes. A new row without a session id keeps the stored one
// through COALESCE, while workspace_id, last_used_at and invalidated_at are overwritten even by
// NULL. hit_count is replaced, not added to.
constexpr std::string_view kUpsertTail =
    "ON CONFLICT(id) DO UPDATE SET\n"
    "  title = excluded.title,\n"
    "  content = excluded.content,\n"
    "  tags = excluded.tags,\n"
    "  enabled = excluded.enabled,\n"
    "  source = excluded.source,\n"
    "  source_session_id = COALESCE(excluded.source_session_id, memory_entries.source_session_id),\n"
    "  updated_at = excluded.updated_at,\n"
    "  memory_type = excluded.memory_type,\n"
    "  scope = excluded.scope,\n"
    "  workspace_id = excluded.workspace_id,\n"
    "  salience = excluded.salience,\n"
    "  confidence = excluded.confidence,\n"
    "  hit_count = excluded.hit_count,\n"
    "  last_used_at = excluded.last_used_at,\n"
    "  invalidated_at = excluded.invalidated_at\n";

std::string upsert_sql() {
    return "\n" + std::string(kEntryInsertLines) + std::string(kUpsertTail);
}
// The import's variant leaves a stored row untouched when the id is already there; such a row is
// no error and adds nothing to the import's total.
std::string import_sql() {
    return "\n" + std::string(kEntryInsertLines) + "ON CONFLICT(id) DO NOTHING\n";
}

// The tail carries the WHERE, ORDER BY and LIMIT parts with their placeholders. Values are bound
// later and not written into the text, so equal queries give equal text for the statement cache.
std::string select_with(std::string_view tail) {
    return std::string(kEntrySelectHead) + " " + std::string(tail);
}

// Clamped into [0, 1]; NaN passes unchanged.
double unit_clamp(double v) {
    // Both comparisons are false for NaN, which is how it reaches the last return.
    if (v < 0) return 0;
    if (v > 1) return 1;
    return v;
}

// An empty list becomes "[]". dump() throws on text that is not valid UTF-8; the catch turns that
// into an error result, so a bad tag stops the write instead of letting an exception pass through
// the callers.
util::Result<std::string> tags_json(const std::vector<std::string>& tags) {
    try {
        return nlohmann::json(tags).dump();
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
}

// The common stored forms ("[]", plain texts without escapes) are read directly; anything else
// goes through the JSON parser.
bool parse_simple_tags(std::string_view t, std::vector<std::string>& out) {
    // A backslash means an escape, possibly an escaped quote. Leaving those texts to the parser is
    // what lets the search below take the next quote as the end of the item.
    if (t.find('\\') != std::string_view::npos) return false;
    std::size_t i = 0;
    auto skip = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
    };
    skip();
    if (i >= t.size() || t[i] != '[') return false;
    ++i;
    skip();
    // The comma expression steps over the bracket, skips trailing blanks and then accepts only if
    // the text is used up: "[ ] " passes, "[] x" does not.
    if (i < t.size() && t[i] == ']') return (++i, skip(), i == t.size());
    for (;;) {
        if (i >= t.size() || t[i] != '"') return false;
        std::size_t end = t.find('"', i + 1);
        if (end == std::string_view::npos) return false;
        std::string_view item = t.substr(i + 1, end - i - 1);
        // Raw control characters are not allowed inside a JSON string, so such a text is left to
        // the parser's verdict, as is one with broken UTF-8 below.
        for (unsigned char c : item) {
            if (c < 0x20) return false;
        }
        if (!util::is_valid_utf8(item)) return false;
        out.emplace_back(item);
        i = end + 1;
        skip();
        // After a comma the loop demands another quoted item, so a list ending in a comma, such as
        // ["a",], is turned down here, and the parser refuses it as well.
        if (i < t.size() && t[i] == ',') {
            ++i;
            skip();
            continue;
        }
        if (i < t.size() && t[i] == ']') return (++i, skip(), i == t.size());
        return false;
    }
}

// Tags never make a row unreadable: absent text, broken JSON, a value that is not an array or an
// array with one item that is not text all give an empty list. There is no partial result, so
// ["a", 1] yields no tags at all.
std::vector<std::string> parse_tags(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (parse_simple_tags(text.value_or("[]"), out)) return out;
    // The quick reader may have added items before it gave up: for ["a", 5] it has already stored
    // "a". Without the clearing, the parser's items would be appended after those.
    out.clear();
    try {
        nlohmann::json j = nlohmann::json::parse(text.value_or("[]"));
        if (!j.is_array()) return {};
        for (const auto& t : j) {
            if (!t.is_string()) return {};
            out.push_back(t.get<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// Binds the 17 entry parameters; the tags text is written beforehand by the caller.
util::Status bind_row(Statement& st, const MemoryEntryRow& row, const std::string& tags) {
    util::Status s;
    // Keeps the first failure only. Later binds still run after it, but their results are ignored,
    // so the caller sees the error that came first.
    auto bind = [&](util::Status r) {
        if (s && !r) s = std::move(r);
    };
    bind(st.bind_text(1, row.id));
    bind(st.bind_text(2, row.title));
    bind(st.bind_text(3, row.content));
    bind(st.bind_text(4, tags));
    bind(st.bind_int64(5, row.enabled ? 1 : 0));
    bind(st.bind_text(6, row.source));
    bind(st.bind_opt_text(7, row.source_session_id));
    bind(st.bind_text(8, row.created_at));
    bind(st.bind_text(9, row.updated_at));
    bind(st.bind_text(10, row.memory_type));
    bind(st.bind_text(11, row.scope));
    bind(st.bind_opt_text(12, row.workspace_id));
    // Both scores are limited on the way in and once more by the row reader, so a value such as
    // 1.7 is stored as 1, and one already in the table from elsewhere is still read as 1.
    bind(st.bind_double(13, unit_clamp(row.salience)));
    bind(st.bind_double(14, unit_clamp(row.confidence)));
    bind(st.bind_int64(15, row.hit_count));
    bind(st.bind_opt_text(16, row.last_used_at));
    bind(st.bind_opt_text(17, row.invalidated_at));
    return s;
}

// One value to bind; `kind` decides whether `text` or `number` is used, and the other stays at its
// empty value. A list of these is bound by position, so the first goes to ?1.
struct Param {
    enum class Kind { Text, Int } kind;
    std::string text;
    std::int64_t number = 0;
};
Param text_param(std::string t) {
    return {Param::Kind::Text, std::move(t), 0};
}
Param int_param(std::int64_t n) {
    return {Param::Kind::Int, {}, n};
}

// Runs one entry-returning statement; the rows in statement order. Every caller passes one of a
// few fixed texts, so the statement stays prepared on the connection: a turn's prompt asks for its
// entries each time, under the connection's one lock.
util::Result<std::vector<MemoryEntryRow>> query_memory_entries(Connection& conn, const std::string& sql,
                                                               const std::vector<Param>& params,
                                                               const std::string& query_prefix,
                                                               const std::string& parse_prefix) {
    // The two prefixes tell the stages apart in the message: `query_prefix` covers preparing and
    // binding, `parse_prefix` covers stepping and reading rows.
    auto cached = VX_TRY_PREFIXED(query_prefix + ": ", conn.prepare_cached(sql));
    util::sqlite::Statement& st = *cached;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers its parameters from 1 while the vector starts at 0.
        int index = static_cast<int>(i + 1);
        util::Status b = params[i].kind == Param::Kind::Text ? st.bind_text(index, params[i].text)
                                                             : st.bind_int64(index, params[i].number);
        VX_TRY_PREFIXED(query_prefix + ": ", std::move(b));
    }
    std::vector<MemoryEntryRow> rows;
    // Step until no row is left. One row that fails to read ends the whole call with its error,
    // and the rows gathered so far are dropped.
    for (;;) {
        auto more = VX_TRY_PREFIXED(parse_prefix + ": ", st.step());
        if (!more) break;
        auto row = VX_TRY_PREFIXED(parse_prefix + ": ", memory_entry_row_from_row(st));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// Reads the current row of a statement that selects the 17 columns in the order of
// kEntrySelectHead. Only id, title, content, created_at and updated_at must be text, and a failure
// there makes the row an error; the other columns fall back to a default or to absent, so odd
// values in them don't hide the entry.
util::Result<MemoryEntryRow> memory_entry_row_from_row(const Statement& row) {
    // Used for error messages only; the index must match the column's place in the SELECT.
    const char* names[] = {"id",
                           "title",
                           "content",
                           "tags",
                           "enabled",
                           "source",
                           "source_session_id",
                           "created_at",
                           "updated_at",
                           "memory_type",
                           "scope",
                           "workspace_id",
                           "salience",
                           "confidence",
                           "hit_count",
                           "last_used_at",
                           "invalidated_at"};
    // Builds a message such as "Invalid column type Null at index: 1, name: title", which names
    // the column that made the row unreadable.
    auto required = [&](int i) -> util::Result<std::string> {
        auto t = row.column_strict_text(i);
        if (!t) {
            return util::err(std::string("Invalid column type ") +
                             (row.column_type(i) == ColumnType::Null ? "Null" : "non-text") +
                             " at index: " + std::to_string(i) + ", name: " + names[i]);
        }
        return *t;
    };
    auto text_or = [&](int i, const char* fallback) { return row.column_strict_text(i).value_or(fallback); };

    MemoryEntryRow r;
    r.tags = parse_tags(row.column_strict_text(3).value_or("[]"));
    r.id = VX_TRY(required(0));
    r.title = VX_TRY(required(1));
    r.content = VX_TRY(required(2));
    // A stored 0 means disabled and another value in the 32-bit range, such as 2 or -1, means
    // enabled. If the column holds no integer, the field keeps the value a new MemoryEntryRow
    // starts with.
    if (row.column_type(4) == ColumnType::Integer) {
        std::int64_t v = row.column_int64(4);
        // A value outside the 32-bit range cannot be read and counts as the default.
        r.enabled = (v < INT32_MIN || v > INT32_MAX) ? true : v != 0;
    }
    r.source = text_or(5, "manual");
    r.source_session_id = row.column_strict_text(6);
    r.created_at = VX_TRY(required(7));
    r.updated_at = VX_TRY(required(8));
    r.memory_type = text_or(9, "semantic");
    r.scope = text_or(10, "global");
    r.workspace_id = row.column_strict_text(11);
    // SQLite may hold a whole number as an integer even where a fraction is expected, so both
    // number types are taken. Text and NULL give the fallback, not a converted 0.
    auto real_or = [&](int i, double fallback) {
        ColumnType t = row.column_type(i);
        if (t == ColumnType::Float || t == ColumnType::Integer) return row.column_double(i);
        return fallback;
    };
    r.salience = unit_clamp(real_or(12, 0.6));
    r.confidence = unit_clamp(real_or(13, 0.7));
    // A negative stored count is read as 0, and a value of another type counts as 0 too.
    r.hit_count =
        row.column_type(14) == ColumnType::Integer ? std::max<std::int64_t>(0, row.column_int64(14)) : 0;
    r.last_used_at = row.column_strict_text(15);
    r.invalidated_at = row.column_strict_text(16);
    return r;
}

// One page of entries, newest update first. No limit means all rows, a limit of 0 gives an empty
// page without touching the database, and larger ones are capped: 9000 becomes 5000.
util::Result<std::vector<MemoryEntryRow>> list_memory_entries_db(bool include_disabled,
                                                                 std::optional<std::uint32_t> limit,
                                                                 std::optional<std::uint32_t> offset) {
    // SQLite takes a negative LIMIT as no limit, so the same statement text serves both the
    // limited and the unlimited call.
    std::int64_t bound_limit = -1;
    if (limit) {
        if (*limit == 0) return std::vector<MemoryEntryRow>{};
        bound_limit = std::min<std::uint32_t>(*limit, 5000);
    }
    std::string sql =
        select_with(include_disabled ? "ORDER BY updated_at DESC LIMIT ?1 OFFSET ?2"
                                     : "WHERE enabled = 1 ORDER BY updated_at DESC LIMIT ?1 OFFSET ?2");
    return with_conn([&](Connection& conn) {
        return query_memory_entries(conn, sql, {int_param(bound_limit), int_param(offset.value_or(0))},
                                    "查询记忆失败", "解析记忆失败");
    });
}

// Uses the same enabled condition as list_memory_entries_db, so with an equal flag the total fits
// the pages listed there.
util::Result<std::int64_t> count_memory_entries_db_filtered(bool include_disabled) {
    return with_conn([&](Connection& conn) -> util::Result<std::int64_t> {
        auto stmt = VX_TRY_PREFIXED(
            "统计记忆数量失败: ",
            conn.prepare_cached(include_disabled ? "SELECT COUNT(*) FROM memory_entries"
                                                 : "SELECT COUNT(*) FROM memory_entries WHERE enabled = 1"));
        auto row = VX_TRY_PREFIXED("统计记忆数量失败: ", stmt->step());
        // COUNT(*) yields one row even for an empty table, so having no row is reported as an
        // error and not as 0.
        if (!row) return util::err("统计记忆数量失败: 没有结果");
        return stmt->column_int64(0);
    });
}

// An unknown id is a success holding no entry; an error means that the query or the reading of the
// row failed.
util::Result<std::optional<MemoryEntryRow>> find_memory_entry_by_id_db(const std::string& id) {
    using Found = std::optional<MemoryEntryRow>;
    return with_conn([&](Connection& conn) -> util::Result<Found> {
        auto rows = VX_TRY(query_memory_entries(conn, select_with("WHERE id = ?1"), {text_param(id)},
                                                "查询记忆失败", "查询记忆失败"));
        // The upsert's ON CONFLICT(id) requires id to be unique in the table, so there is at most
        // one row and the front one is the answer.
        if (rows.empty()) return Found{};
        return Found{std::move(rows.front())};
    });
}

// Picks the filter by scope, newest update first and without a limit. Missing ids are treated
// differently: a session listing without a session id covers the entries of all sessions, while a
// workspace listing without a workspace id is empty. Any scope text other than "session" or
// "workspace" lists the global entries.
util::Result<std::vector<MemoryEntryRow>> list_memory_entries_for_scope_db(
    const std::string& scope, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& session_id, bool include_disabled) {
    // An id made of blanks counts as missing. The test does not change the id: what is bound
    // further down is the text as given.
    auto has_text = [](const std::optional<std::string>& v) { return v && !util::is_blank(*v); };
    std::string tail;
    std::vector<Param> params;
    std::string query_prefix, parse_prefix;
    if (scope == "session") {
        query_prefix = "按会话查询记忆失败";
        parse_prefix = "解析会话记忆失败";
        if (has_text(session_id)) {
            tail = include_disabled
                       ? "WHERE scope = 'session' AND source_session_id = ?1 ORDER BY updated_at DESC"
                       : "WHERE scope = 'session' AND source_session_id = ?1 AND enabled = 1 ORDER BY "
                         "updated_at DESC";
            params.push_back(text_param(*session_id));
        } else {
            tail = include_disabled ? "WHERE scope = 'session' ORDER BY updated_at DESC"
                                    : "WHERE scope = 'session' AND enabled = 1 ORDER BY updated_at DESC";
        }
    } else if (scope == "workspace") {
        // Returns before the connection is asked for, so this case cannot fail.
        if (!has_text(workspace_id)) return std::vector<MemoryEntryRow>{};
        query_prefix = "按工作区查询记忆失败";
        parse_prefix = "解析工作区记忆失败";
        tail =
            include_disabled
                ? "WHERE scope = 'workspace' AND workspace_id = ?1 ORDER BY updated_at DESC"
                : "WHERE scope = 'workspace' AND workspace_id = ?1 AND enabled = 1 ORDER BY updated_at DESC";
        params.push_back(text_param(*workspace_id));
    } else {
        query_prefix = "按全局作用域查询记忆失败";
        parse_prefix = "解析全局记忆失败";
        tail = include_disabled ? "WHERE scope = 'global' ORDER BY updated_at DESC"
                                : "WHERE scope = 'global' AND enabled = 1 ORDER BY updated_at DESC";
    }
    return with_conn([&](Connection& conn) {
        return query_memory_entries(conn, select_with(tail), params, query_prefix, parse_prefix);
    });
}

// Entries offered to a prompt: enabled, not invalidated, and either global or belonging to the
// given workspace or session. Disabled entries cannot be asked for here, unlike in the other
// listings.
util::Result<std::vector<MemoryEntryRow>> list_memory_entries_for_prompt_db(
    const std::optional<std::string>& workspace_id, const std::optional<std::string>& session_id,
    std::uint32_t limit) {
    // The limit is held between 1 and 2000: 0 becomes 1, 50 stays and 5000 becomes 2000.
    std::int64_t bound = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 2000);
    // An invalidated_at that is empty or only spaces counts as not set, the same as NULL. The text
    // ends in AND, so each branch below must add a condition.
    std::string tail = "WHERE enabled = 1 AND (invalidated_at IS NULL OR TRIM(invalidated_at) = '') AND ";
    std::vector<Param> params;
    // Each branch numbers its placeholders from 1 and lists its values in that order, with the
    // limit last: ?3 when both ids are given, ?2 with one, ?1 with none. The parentheses around
    // the OR group keep the enabled and invalidated conditions in force for each scope.
    if (workspace_id && session_id) {
        tail +=
            "(scope = 'global' OR (scope = 'workspace' AND workspace_id = ?1) OR (scope = 'session' AND "
            "source_session_id = ?2)) ORDER BY updated_at DESC LIMIT ?3";
        params = {text_param(*workspace_id), text_param(*session_id), int_param(bound)};
    } else if (session_id) {
        tail +=
            "(scope = 'global' OR (scope = 'session' AND source_session_id = ?1)) ORDER BY updated_at DESC "
            "LIMIT ?2";
        params = {text_param(*session_id), int_param(bound)};
    } else if (workspace_id) {
        tail +=
            "(scope = 'global' OR (scope = 'workspace' AND workspace_id = ?1)) ORDER BY updated_at DESC "
            "LIMIT ?2";
        params = {text_param(*workspace_id), int_param(bound)};
    } else {
        tail += "scope = 'global' ORDER BY updated_at DESC LIMIT ?1";
        params = {int_param(bound)};
    }
    return with_conn([&](Connection& conn) {
        return query_memory_entries(conn, select_with(tail), params, "查询提示词记忆失败",
                                    "解析提示词记忆失败");
    });
}

util::Status upsert_memory_entry_db(const MemoryEntryRow& row) {
    // Done before the connection is taken, so tags that cannot be written out leave the table
    // untouched and the lock unused.
    auto tags = VX_TRY_PREFIXED("序列化 tags 失败: ", tags_json(row.tags));
    // The text is put together once, on the first call, and reused, so later calls hand the same
    // text to prepare_cached.
    static const std::string sql = upsert_sql();
    return with_durable_conn([&](Connection& conn) -> util::Status {
        auto st = VX_TRY_PREFIXED("写入记忆失败: ", conn.prepare_cached(sql));
        VX_TRY_PREFIXED("写入记忆失败: ", bind_row(*st, row, tags));
        VX_TRY_PREFIXED("写入记忆失败: ", st->run());
        return {};
    });
}

// All or nothing: the first failing row undoes the ones before it, and the message gives its
// number counted from 1. The result counts rows really added, so three rows of which one id is
// already stored give 2.
util::Result<std::uint64_t> import_memory_entries_batch(const std::vector<MemoryEntryRow>& rows) {
    static const std::string sql = import_sql();
    return with_durable_conn([&](Connection& conn) -> util::Result<std::uint64_t> {
        VX_TRY_PREFIXED("开始事务失败: ", conn.exec("BEGIN TRANSACTION"));
        // Every error exit after BEGIN must go through here, as a plain return would leave the
        // transaction open. The rollback's own result is ignored so that the first error is the
        // one reported.
        auto fail = [&](std::string message) -> util::Result<std::uint64_t> {
            (void)conn.exec("ROLLBACK");
            return util::err(std::move(message));
        };
        std::uint64_t total = 0;
        {
            // One statement serves all rows. The surrounding block ends its life before COMMIT is
            // run.
            auto st = conn.prepare(sql);
            if (!st) return fail("导入第 1 条记忆失败: " + st.error());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                std::string n = std::to_string(i + 1);
                auto tags = tags_json(rows[i].tags);
                if (!tags) return fail("序列化第 " + n + " 条记忆 tags 失败: " + tags.error());
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                // A reset keeps the old bindings, which does no harm because bind_row sets all 17
                // for each row.
                st->reset();
                if (auto b = bind_row(*st, rows[i], *tags); !b)
                    return fail("导入第 " + n + " 条记忆失败: " + b.error());
                if (auto r = st->run(); !r) return fail("导入第 " + n + " 条记忆失败: " + r.error());
                // For a row skipped by DO NOTHING the change count is 0, so only new entries add
                // to the total.
                total += static_cast<std::uint64_t>(conn.changes());
            }
        }
        // A failed COMMIT may leave the transaction open on the shared connection, where the next
        // statements of other subsystems would join it; roll it back so the table stays as before.
        if (auto c = conn.exec("COMMIT"); !c) return fail("提交事务失败: " + c.error());
        return total;
    });
}

// Adds one hit to each listed entry and sets its last use to `now`. An id that is not in the table
// matches nothing and is no error, and an id given twice still counts once, because IN tests each
// row a single time.
util::Status mark_memory_entries_used_db(const std::vector<std::string>& ids, const std::string& now) {
    std::vector<std::string> kept;
    for (const auto& id : ids) {
        std::string t = util::trim_copy(id);
        if (!t.empty()) kept.push_back(std::move(t));
    }
    // Without this an empty list would still go on to build and run an UPDATE with nothing between
    // the parentheses.
    if (kept.empty()) return {};
    std::string sql =
        "\nUPDATE memory_entries\nSET\n  hit_count = COALESCE(hit_count, 0) + 1,\n  last_used_at = ?1\nWHERE "
        "id IN (";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) sql += ", ";
        // ?1 is taken by the time, so ids start at ?2: three ids give "?2, ?3, ?4". The bind loop
        // below must use the same shift.
        sql += "?" + std::to_string(i + 2);
    }
    sql += ")\n";
    return with_conn([&](Connection& conn) -> util::Status {
        // The text changes with the number of ids, so this statement is prepared for the one call
        // and not kept in the connection's cache.
        auto st = VX_TRY_PREFIXED("批量更新记忆命中失败: ", conn.prepare(sql));
        VX_TRY_PREFIXED("批量更新记忆命中失败: ", st.bind_text(1, now));
        for (std::size_t i = 0; i < kept.size(); ++i) {
            VX_TRY_PREFIXED("批量更新记忆命中失败: ", st.bind_text(static_cast<int>(i + 2), kept[i]));
        }
        VX_TRY_PREFIXED("批量更新记忆命中失败: ", st.run());
        return {};
    });
}

util::Result<bool> delete_memory_entry_db(const std::string& id) {
    return with_durable_conn([&](Connection& conn) -> util::Result<bool> {
        auto st = VX_TRY_PREFIXED("删除记忆失败: ",
                                  conn.prepare_cached("DELETE FROM memory_entries WHERE id = ?1"));
        VX_TRY_PREFIXED("删除记忆失败: ", st->bind_text(1, id));
        VX_TRY_PREFIXED("删除记忆失败: ", st->run());
        // True when a row was removed. An unknown id gives false, not an error. The count must be
        // read before another statement changes rows on this connection.
        return conn.changes() > 0;
    });
}

// Removes every entry, whatever its scope or enabled state, and returns how many there were.
util::Result<std::uint64_t> clear_memory_entries_db() {
    return with_durable_conn([](Connection& conn) -> util::Result<std::uint64_t> {
        auto stmt = VX_TRY_PREFIXED("清空结构化记忆失败: ", conn.prepare("DELETE FROM memory_entries"));
        VX_TRY_PREFIXED("清空结构化记忆失败: ", stmt.run());
        return static_cast<std::uint64_t>(conn.changes());
    });
}

}  // namespace stats
