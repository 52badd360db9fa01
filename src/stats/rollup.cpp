// The per-day usage rollup: one row per day and model group with the sums the usage summary
// needs. Triggers on usage_events keep it in step inside the statement that records, changes or
// removes an event, whichever connection runs it; opening the database rebuilds it from the events
// when the table or one of its triggers is missing.
//
// The day is the first ten characters of created_at, the text the summary compares: every event
// of a day strictly between the window's first and last day lies inside the window, so those days
// are read from here and only the two edge days from the events. Group keys keep NULL apart from
// the empty text ('' for NULL, '=' before any value), so the groups are those of GROUP BY on the
// events. Costs are summed as whole nano-units (each stored cost is already rounded to 9
// decimals), which makes the sums exact whatever order days are added in.
#include "stats/internal.hpp"

namespace stats::internal {

namespace {

constexpr const char* kRollupTable = R"SQL(
CREATE TABLE IF NOT EXISTS usage_daily (
    day TEXT NOT NULL,
    provider_key TEXT NOT NULL,
    protocol_key TEXT NOT NULL,
    model_key TEXT NOT NULL,
    currency_key TEXT NOT NULL,
    events INTEGER NOT NULL,
    prompt_tokens INTEGER NOT NULL,
    completion_tokens INTEGER NOT NULL,
    total_tokens INTEGER NOT NULL,
    total_tokens_count INTEGER NOT NULL,
    cost_nanos INTEGER NOT NULL,
    cost_count INTEGER NOT NULL,
    PRIMARY KEY (day, provider_key, protocol_key, model_key, currency_key)
) WITHOUT ROWID;
)SQL";

// The row one event adds, as a VALUES list over the event's columns behind `row.`.
std::string event_values(const std::string& row) {
    auto key = [&](const char* column) {
        return "CASE WHEN " + row + column + " IS NULL THEN '' ELSE '=' || " + row + column + " END";
    };
    return "substr(" + row + "created_at, 1, 10), " + key("provider_name") + ", " + key("protocol") + ", " +
           key("model_id") + ", " + key("currency") + ", 1, COALESCE(" + row +
           "prompt_tokens, 0), COALESCE(" + row + "completion_tokens, 0), COALESCE(" + row +
           "total_tokens, 0), " + row + "total_tokens IS NOT NULL, COALESCE(CAST(ROUND(" + row +
           "total_cost * 1e9) AS INTEGER), 0), " + row + "total_cost IS NOT NULL";
}

std::string add_event_sql(const std::string& row) {
    return "INSERT INTO usage_daily VALUES (" + event_values(row) +
           ") ON CONFLICT (day, provider_key, protocol_key, model_key, currency_key) DO UPDATE SET "
           "events = events + 1, prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
           "completion_tokens = completion_tokens + excluded.completion_tokens, "
           "total_tokens = total_tokens + excluded.total_tokens, "
           "total_tokens_count = total_tokens_count + excluded.total_tokens_count, "
           "cost_nanos = cost_nanos + excluded.cost_nanos, cost_count = cost_count + excluded.cost_count;";
}

// Takes the event behind OLD. out of its row, and drops the row once it counts no event.
std::string remove_event_sql() {
    const std::string key =
        "day = substr(OLD.created_at, 1, 10) AND provider_key = (CASE WHEN "
        "OLD.provider_name IS NULL THEN '' ELSE '=' || OLD.provider_name END) AND "
        "protocol_key = (CASE WHEN OLD.protocol IS NULL THEN '' ELSE '=' || OLD.protocol "
        "END) AND model_key = (CASE WHEN OLD.model_id IS NULL THEN '' ELSE '=' || "
        "OLD.model_id END) AND currency_key = (CASE WHEN OLD.currency IS NULL THEN '' ELSE "
        "'=' || OLD.currency END)";
    return "UPDATE usage_daily SET events = events - 1, "
           "prompt_tokens = prompt_tokens - COALESCE(OLD.prompt_tokens, 0), "
           "completion_tokens = completion_tokens - COALESCE(OLD.completion_tokens, 0), "
           "total_tokens = total_tokens - COALESCE(OLD.total_tokens, 0), "
           "total_tokens_count = total_tokens_count - (OLD.total_tokens IS NOT NULL), "
           "cost_nanos = cost_nanos - COALESCE(CAST(ROUND(OLD.total_cost * 1e9) AS INTEGER), 0), "
           "cost_count = cost_count - (OLD.total_cost IS NOT NULL) WHERE " +
           key + "; DELETE FROM usage_daily WHERE " + key + " AND events <= 0;";
}

const std::string& triggers_sql() {
    static const std::string sql =
        "CREATE TRIGGER IF NOT EXISTS usage_daily_on_insert AFTER INSERT ON usage_events BEGIN " +
        add_event_sql("NEW.") +
        " END;"
        "CREATE TRIGGER IF NOT EXISTS usage_daily_on_delete AFTER DELETE ON usage_events BEGIN " +
        remove_event_sql() +
        " END;"
        "CREATE TRIGGER IF NOT EXISTS usage_daily_on_update AFTER UPDATE ON usage_events BEGIN " +
        remove_event_sql() + " " + add_event_sql("NEW.") + " END;";
    return sql;
}

const std::string& rebuild_sql() {
    auto key = [](const char* column) {
        return std::string("CASE WHEN ") + column + " IS NULL THEN '' ELSE '=' || " + column + " END";
    };
    static const std::string sql =
        "DELETE FROM usage_daily; INSERT INTO usage_daily SELECT substr(created_at, 1, 10), " +
        key("provider_name") + ", " + key("protocol") + ", " + key("model_id") + ", " + key("currency") +
        ", COUNT(*), COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0), "
        "COALESCE(SUM(total_tokens), 0), COUNT(total_tokens), "
        "COALESCE(SUM(CAST(ROUND(total_cost * 1e9) AS INTEGER)), 0), COUNT(total_cost) "
        "FROM usage_events GROUP BY 1, 2, 3, 4, 5;";
    return sql;
}

constexpr const char* kRollupParts =
    "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = 'usage_daily') OR "
    "(type = 'trigger' AND tbl_name = 'usage_events' AND name IN ('usage_daily_on_insert', "
    "'usage_daily_on_delete', 'usage_daily_on_update'))";

}  // namespace

util::Status rebuild_usage_rollup(util::sqlite::Connection& conn) {
    VX_TRY_PREFIXED("重建用量日汇总失败: ", conn.exec("BEGIN IMMEDIATE"));
    util::Status built = conn.exec(std::string(kRollupTable) + triggers_sql() + rebuild_sql());
    if (!built) {
        (void)conn.exec("ROLLBACK");
        return util::prefixed("重建用量日汇总失败: ", built.take_error());
    }
    if (auto s = conn.exec("COMMIT"); !s) {
        (void)conn.exec("ROLLBACK");
        return util::prefixed("重建用量日汇总失败: ", s.take_error());
    }
    return {};
}

util::Status ensure_usage_rollup(util::sqlite::Connection& conn) {
    {
        auto stmt = VX_TRY_PREFIXED("读取用量日汇总结构失败: ", conn.prepare(kRollupParts));
        auto row = VX_TRY_PREFIXED("读取用量日汇总结构失败: ", stmt.step());
        if (row && stmt.column_int64(0) == 4) return {};
    }
    return rebuild_usage_rollup(conn);
}

}  // namespace stats::internal
