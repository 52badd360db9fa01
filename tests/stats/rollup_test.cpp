// The usage summary read from the per-day rollup against the same summary computed from the raw
// events, over random events: times spread across and around the window (the edge days, odd
// texts), groups with NULL, empty and blank keys, missing tokens and costs. Compared after
// recording, after events are removed or changed behind the program's back, and after the
// rollup is lost.
#include <gtest/gtest.h>

#include <random>

#include "db_probe.hpp"
#include "stats/internal.hpp"
#include "stats/stat.hpp"
#include "util/time_format.hpp"

using namespace stat_test;

namespace {

using util::sqlite::Connection;

// SUM over no rows, or over NULLs alone, gives NULL in SQLite, which counts as 0 here: nullopt and
// -3 both give 0, while 7 stays 7.
std::uint64_t non_negative(std::optional<std::int64_t> v) {
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// The summary as three queries over the events of the period.
stats::UsageSummary raw_summary(const stats::UsageSummary& like, std::uint32_t model_limit) {
    Connection c = probe();
    stats::UsageSummary out;
    // The bounds come from the summary under test, not from the clock, so both sides cover the
    // same period although time passes between the two calculations.
    auto bind = [&](util::sqlite::Statement& s) {
        EXPECT_TRUE(s.bind_text(1, like.start_at).ok());
        EXPECT_TRUE(s.bind_text(2, like.end_at).ok());
    };
    {
        auto s = c.prepare(
            "SELECT COUNT(*), SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(total_cost) "
            "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2");
        bind(*s);
        EXPECT_TRUE(s->step().ok());
        out.total_events = non_negative(s->column_opt_int64(0));
        out.total_prompt_tokens = non_negative(s->column_opt_int64(1));
        out.total_completion_tokens = non_negative(s->column_opt_int64(2));
        out.total_tokens = non_negative(s->column_opt_int64(3));
        // Adding day subtotals can differ in the last bits from adding the events one by one, so
        // costs are compared after round9, not as bare sums.
        out.total_cost = stats::internal::round9(s->column_opt_double(4).value_or(0));
    }
    {
        // NULL and '' share one group here, but '  ' keeps its own. A currency whose events all
        // lack a cost gives no row.
        auto s = c.prepare(
            "SELECT COALESCE(currency, '') AS cur, SUM(total_cost) AS cost FROM usage_events "
            "WHERE created_at >= ?1 AND created_at <= ?2 AND total_cost IS NOT NULL "
            "GROUP BY cur ORDER BY cost DESC, cur");
        bind(*s);
        while (*s->step()) {
            std::string cur = *s->column_text(0);
            // The label is replaced after grouping, so equal labels are not merged: costs under
            // '', '  ' and 'USD' give three separate entries, all named USD.
            out.currency_costs.push_back({cur.find_first_not_of(" \t") == std::string::npos ? "USD" : cur,
                                          stats::internal::round9(s->column_opt_double(1).value_or(0))});
        }
    }
    {
        // Here NULL and '' are separate groups, unlike in the currency query. The order falls back
        // to the keys on a tie, so the LIMIT cuts at a defined place. A group whose tokens are all
        // NULL sorts after one with a sum of 0, though both are shown as 0.
        auto s = c.prepare(
            "SELECT provider_name, protocol, model_id, currency, COUNT(*) AS events, SUM(prompt_tokens), "
            "SUM(completion_tokens), SUM(total_tokens) AS tokens, SUM(total_cost) FROM usage_events "
            "WHERE created_at >= ?1 AND created_at <= ?2 GROUP BY provider_name, protocol, model_id, "
            "currency "
            "ORDER BY tokens DESC, events DESC, provider_name, protocol, model_id, currency LIMIT ?3");
        bind(*s);
        EXPECT_TRUE(s->bind_int64(3, model_limit).ok());
        while (*s->step()) {
            auto text = [&](int i) {
                auto t = s->column_text(i);
                // An empty key turns into nullopt only after the grouping, so two items can carry
                // the same visible keys; they must stay two items.
                return t && t->empty() ? std::nullopt : t;
            };
            stats::UsageSummaryModelItem m;
            m.provider_name = text(0);
            m.protocol = text(1);
            m.model_id = text(2);
            m.currency = text(3);
            m.events = non_negative(s->column_opt_int64(4));
            m.prompt_tokens = non_negative(s->column_opt_int64(5));
            m.completion_tokens = non_negative(s->column_opt_int64(6));
            m.total_tokens = non_negative(s->column_opt_int64(7));
            m.total_cost = stats::internal::round9(s->column_opt_double(8).value_or(0));
            out.models.push_back(std::move(m));
        }
    }
    return out;
}

// One text for the whole summary lets a single comparison cover the figures and the order of both
// lists, and a failure prints both sides. The period's bounds are not part of it.
std::string describe(const stats::UsageSummary& s) {
    std::string out = std::to_string(s.total_events) + " events, tokens " +
                      std::to_string(s.total_prompt_tokens) + "/" +
                      std::to_string(s.total_completion_tokens) + "/" + std::to_string(s.total_tokens) +
                      ", cost " + std::to_string(s.total_cost) + "\n";
    char buf[64];
    for (const auto& c : s.currency_costs) {
        // 17 significant digits tell any two different doubles apart; std::to_string would stop at
        // six decimals and hide a smaller difference.
        std::snprintf(buf, sizeof buf, "%.17g", c.total_cost);
        out += "  " + c.currency + " " + buf + "\n";
    }
    for (const auto& m : s.models) {
        std::snprintf(buf, sizeof buf, "%.17g", m.total_cost);
        out += "  [" + m.provider_name.value_or("∅") + "|" + m.protocol.value_or("∅") + "|" +
               m.model_id.value_or("∅") + "|" + m.currency.value_or("∅") + "] " + std::to_string(m.events) +
               " " + std::to_string(m.prompt_tokens) + "/" + std::to_string(m.completion_tokens) + "/" +
               std::to_string(m.total_tokens) + " " + buf + "\n";
    }
    return out;
}

// An ASSERT that fails here leaves only this helper; the calling test goes on to its next stage.
// The stage text tells which one a failure belongs to.
void expect_rollup_matches_raw(const char* stage) {
    for (std::uint32_t days : {1u, 2u, 7u, 30u, 45u, 3650u}) {
        for (std::uint32_t limit : {3u, 100u}) {
            // This call has to come first, because raw_summary takes its bounds from the result.
            // The limit of 3 makes a wrong order among the top groups show up as a different list.
            auto summary = stats::get_usage_summary(days, limit);
            ASSERT_TRUE(summary.ok()) << summary.error();
            EXPECT_EQ(describe(*summary), describe(raw_summary(*summary, limit)))
                << stage << ", days " << days << ", limit " << limit;
        }
    }
}

// The value is put between quotes without escaping, so it must not contain a single quote. An
// empty string gives '' and only nullopt gives NULL, which keeps the two apart in the table.
std::string sql_text(const std::optional<std::string>& v) {
    return v ? "'" + *v + "'" : "NULL";
}

void insert_random_events(std::mt19937& rng, int count) {
    const std::optional<std::string> providers[] = {std::nullopt, "", "OpenAI", "DeepSeek", "本地"};
    const std::optional<std::string> protocols[] = {std::nullopt, "openai", "gemini"};
    const std::optional<std::string> models[] = {std::nullopt, "", "m1", "m2", "模型-3"};
    const std::optional<std::string> currencies[] = {std::nullopt, "", "  ", "USD", "CNY"};
    const auto now = std::chrono::system_clock::now();
    auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
    // probe does not create the schema, so usage_events must exist before this is called. It does
    // not run the program's migration either, which the version-5 test relies on.
    Connection c = probe();
    // One transaction spares a commit per row; other connections see the events only after the
    // COMMIT at the end.
    ASSERT_TRUE(c.exec("BEGIN").ok());
    // Static, so that event ids go on counting in a later call instead of starting again at 'r1'.
    static int serial = 0;
    for (int i = 0; i < count; ++i) {
        std::string created_at;
        switch (rng() % 10) {
            case 0:  // odd texts the summary still compares
                created_at =
                    pick(std::array<std::string, 5>{"", "2026", "zzz", "今天", "9999-12-31T00:00:00Z"});
                break;
            case 1: {  // the very edges of the common windows, to the second
                std::int64_t days = std::array<int, 4>{1, 7, 30, 45}[rng() % 4];
                // The draw of 0 to 7199 less 3600 shifts the edge by up to an hour either way: for
                // 7 days, 604800 - 3600 seconds back lies one hour inside the window, 604800 +
                // 3599 just outside.
                auto at =
                    now - std::chrono::seconds(days * 86400 + static_cast<std::int64_t>(rng() % 7200) - 3600);
                created_at = util::time_format::rfc3339_utc(at);
                break;
            }
            default:  // anywhere from 50 days back to a day ahead
                // The cast keeps the subtraction signed: a draw of 0 gives -86400 seconds back,
                // which is a day ahead.
                created_at = util::time_format::rfc3339_utc(
                    now - std::chrono::seconds(static_cast<std::int64_t>(rng() % (51 * 86400)) - 86400));
        }
        auto tokens = [&]() -> std::string {
            return rng() % 5 == 0 ? "NULL" : std::to_string(rng() % 50000);
        };
        std::string prompt = tokens(), completion = tokens();
        // The total is missing only if both parts are: NULL and 120 give 120, NULL and NULL give
        // NULL.
        std::string total = prompt == "NULL" && completion == "NULL"
                                ? "NULL"
                                : std::to_string((prompt == "NULL" ? 0 : std::stoll(prompt)) +
                                                 (completion == "NULL" ? 0 : std::stoll(completion)));
        std::string cost = "NULL";
        // About one event in three keeps a NULL cost. Otherwise a draw of 1234567890 becomes
        // "1.234567890".
        if (rng() % 3) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.9f", static_cast<double>(rng() % 5000000000ull) / 1e9);
            cost = buf;
        }
        // Numbers are pasted in unquoted, so that the word NULL in them is stored as a real NULL
        // and not as text.
        std::string sql =
            "INSERT INTO usage_events (event_id, created_at, source, status, provider_name, protocol, "
            "model_id, "
            "currency, prompt_tokens, completion_tokens, total_tokens, total_cost) VALUES ('r" +
            std::to_string(++serial) + "', '" + created_at + "', 's', 'ok', " + sql_text(pick(providers)) +
            ", " + sql_text(pick(protocols)) + ", " + sql_text(pick(models)) + ", " +
            sql_text(pick(currencies)) + ", " + prompt + ", " + completion + ", " + total + ", " + cost + ")";
        ASSERT_TRUE(c.exec(sql).ok()) << sql;
    }
    ASSERT_TRUE(c.exec("COMMIT").ok());
}

TEST(UsageRollup, SummaryEqualsTheRawEventsAfterEveryKindOfChange) {
    // Creates the tables, and whatever keeps the rollup current, before the first event is
    // inserted through the plain connection.
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    // A fixed seed repeats the same draws in each run, but the times still move with the current
    // clock.
    std::mt19937 rng(20261216);
    insert_random_events(rng, 3000);
    expect_rollup_matches_raw("recorded");

    // Through the program's own writer as well.
    stats::UsageEventInput e;
    e.source = "chat";
    e.status = "ok";
    e.provider_name = "OpenAI";
    e.model_id = "m1";
    e.prompt_tokens = 10;
    e.completion_tokens = 5;
    ASSERT_TRUE(stats::record_usage_event(e).ok());
    expect_rollup_matches_raw("recorded by the program");

    // These statements run on a second connection, so the program's own code does not see them;
    // the rollup has to follow from within the database.
    exec("DELETE FROM usage_events WHERE id % 7 = 0");
    // Moves events to another model and another time at once, so the old day and group must lose
    // what the new ones gain. An event that had no cost now gets one and enters the currency list.
    exec("UPDATE usage_events SET model_id = 'm2', total_cost = 0.5, created_at = '" +
         util::time_format::rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(50)) +
         "' WHERE id % 11 = 0");
    // Only the total is cleared; prompt and completion tokens stay, so the three sums must be kept
    // independently of each other.
    exec("UPDATE usage_events SET currency = NULL, total_tokens = NULL WHERE id % 13 = 0");
    expect_rollup_matches_raw("removed and changed");

    // A lost rollup (or a lost trigger) is rebuilt when the database is next opened.
    for (const char* loss : {"DROP TABLE usage_daily", "DROP TRIGGER usage_daily_on_delete"}) {
        stats::release_runtime_connection();
        exec(loss);
        // Without this release the held connection would be reused and nothing would be rebuilt.
        // The exec that follows opens the program's connection anew before it runs its DELETE.
        stats::release_runtime_connection();
        exec("DELETE FROM usage_events WHERE id % 5 = 0");
        expect_rollup_matches_raw(loss);
    }
}

TEST(UsageRollup, VersionFiveDatabaseIsMigratedWithItsEvents) {
    {
        Connection c = probe();
        ASSERT_TRUE(
            c.exec("CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER "
                   "NOT NULL); INSERT INTO schema_version VALUES (1, 5);")
                .ok());
    }
    // The base tables as version 5 had them, with events already in.
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    stats::release_runtime_connection();
    // exec first opens the file as current and then sets it back, so the connection must be
    // released afterwards for the next opening to read version 5.
    exec("DROP TABLE usage_daily; UPDATE schema_version SET version = 5");
    stats::release_runtime_connection();
    std::mt19937 rng(55);
    {
        // Events written while no trigger existed (a version-5 program).
        Connection c = probe();
        // Triggers belong to usage_events and outlive the dropped usage_daily; one that writes to
        // the missing table would make the inserts below fail.
        ASSERT_TRUE(c.exec("DROP TRIGGER IF EXISTS usage_daily_on_insert; DROP TRIGGER IF EXISTS "
                           "usage_daily_on_delete; DROP TRIGGER IF EXISTS usage_daily_on_update;")
                        .ok());
    }
    insert_random_events(rng, 500);
    stats::release_runtime_connection();
    // scalar opens the program's connection before it reads, and this opening is what runs the
    // migration.
    EXPECT_EQ(scalar("SELECT version FROM schema_version"), "6");
    // Each event must be counted exactly once, including those with times such as '' or 'zzz' that
    // a summary by period may leave out.
    EXPECT_EQ(scalar("SELECT SUM(events) FROM usage_daily"), scalar("SELECT COUNT(*) FROM usage_events"));
    expect_rollup_matches_raw("migrated");
}

}  // namespace
