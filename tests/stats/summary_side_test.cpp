// The usage summary, favorites, application events, the remote-chat log and the database figures,
// through the command table where the page reaches them.
#include <gtest/gtest.h>
#include "util/time_format.hpp"

#include <regex>

#include "db_probe.hpp"
#include "stats/internal.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

using namespace stat_test;
using testing_rig::call;

namespace {

// A negative duration gives a time in the future, which the totals test uses for a row past the
// end of the period.
std::string ago(std::chrono::seconds s) {
    return util::time_format::rfc3339_utc(std::chrono::system_clock::now() - s);
}

// One usage row written directly, as older versions or other tools might have.
void usage_row(const std::string& created_at, const std::string& model, const std::string& currency_sql,
               const std::string& cost_sql, const std::string& tokens_sql) {
    static int n = 0;
    // created_at and model are quoted here, while the arguments ending in _sql are pasted in as
    // raw SQL, so callers pass "'USD'" with its quotes or a bare NULL. The token expression fills
    // both prompt_tokens and total_tokens.
    exec(
        "INSERT INTO usage_events (event_id, created_at, source, status, model_id, currency, total_cost, "
        "prompt_tokens, total_tokens) VALUES ('e" +
        std::to_string(++n) + "', '" + created_at + "', 's', 'ok', '" + model + "', " + currency_sql + ", " +
        cost_sql + ", " + tokens_sql + ", " + tokens_sql + ")");
}

}  // namespace

TEST(UsageSummary, DefaultsAndClamps) {
    auto empty = call("get_token_usage_summary_cmd");
    ASSERT_TRUE(empty.ok()) << empty.body;
    EXPECT_EQ(empty.data()["days"], 30);
    EXPECT_EQ(empty.data()["total_events"], 0);
    EXPECT_EQ(empty.data()["total_cost"], 0.0);
    EXPECT_EQ(empty.data()["currency_costs"], app::Json::array());
    EXPECT_EQ(empty.data()["models"], app::Json::array());
    EXPECT_EQ(empty.data()["generated_at"], empty.data()["end_at"]);

    // days 0 is raised to 1 and 5000 is lowered to 3650. The model_limit of 500 must not cause a
    // rejection; the reply's days is all this loop compares.
    struct Case {
        app::Json req;
        int days;
    } cases[] = {{app::Json::object(), 30},
                 {{{"days", 7}}, 7},
                 {{{"days", 0}, {"model_limit", 500}}, 1},
                 {{{"days", 5000}}, 3650}};
    for (const Case& c : cases) {
        auto r = call("get_token_usage_summary_cmd", {{"req", c.req}});
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_EQ(r.data()["days"], c.days) << c.req.dump();
    }
    // A negative number, a null and a fraction are refused, not clamped or replaced by the
    // default. An explicit null is therefore different from leaving days out.
    for (const app::Json& bad :
         {app::Json{{"days", -1}}, app::Json{{"days", nullptr}}, app::Json{{"model_limit", 1.5}}}) {
        auto r = call("get_token_usage_summary_cmd", {{"req", bad}});
        EXPECT_FALSE(r.resolved) << bad.dump() << " " << r.body;
    }
}

// Four of the six rows fall inside the default 30 days. Tokens add up to 100 + 300 + 50 + 0 = 450,
// and total_cost is 1.0 + 2.0 = 3.0, a plain sum over currencies with no conversion.
TEST(UsageSummary, TotalsCurrenciesAndModelGroups) {
    usage_row(ago(std::chrono::hours(1)), "a", "'USD'", "1.0", "100");
    usage_row(ago(std::chrono::hours(2)), "b", "'CNY'", "2.0", "300");
    usage_row(ago(std::chrono::hours(3)), "a", "NULL", "NULL", "50");         // unpriced
    usage_row(ago(std::chrono::hours(4)), "c", "NULL", "NULL", "NULL");       // no tokens at all
    usage_row(ago(std::chrono::hours(24 * 40)), "a", "'USD'", "9.0", "999");  // before the period
    usage_row(ago(-std::chrono::hours(1)), "a", "'USD'", "9.0", "999");       // after the end
    auto r = call("get_token_usage_summary_cmd");
    ASSERT_TRUE(r.ok()) << r.body;
    const app::Json& d = r.data();
    EXPECT_EQ(d["total_events"], 4);
    EXPECT_EQ(d["total_tokens"], 450);
    EXPECT_DOUBLE_EQ(d["total_cost"].get<double>(), 3.0);
    EXPECT_EQ(
        d["currency_costs"],
        app::Json::parse(R"([{"currency":"CNY","total_cost":2.0},{"currency":"USD","total_cost":1.0}])"));
    // Groups are formed by model and currency together, so model a appears twice, once under USD
    // and once unpriced. The expected order b, a/USD, a/null, c runs down the token counts 300,
    // 100, 50, 0.
    ASSERT_EQ(d["models"].size(), 4u);
    EXPECT_EQ(d["models"][0]["model_id"], "b");
    EXPECT_EQ(d["models"][1]["model_id"], "a");
    EXPECT_EQ(d["models"][1]["currency"], "USD");
    EXPECT_EQ(d["models"][2]["model_id"], "a");
    EXPECT_TRUE(d["models"][2]["currency"].is_null());
    EXPECT_EQ(d["models"][2]["total_cost"], 0.0);
    EXPECT_EQ(d["models"][3]["model_id"], "c");
    EXPECT_EQ(d["models"][3]["total_tokens"], 0);

    // A limit of 0 is raised to 1, so one group comes back out of four.
    auto one = call("get_token_usage_summary_cmd", {{"req", {{"model_limit", 0}}}});
    EXPECT_EQ(one.data()["models"].size(), 1u);
}

TEST(UsageSummary, CostWithoutCurrencyIsReportedAsUsdUnmerged) {
    usage_row(ago(std::chrono::hours(1)), "a", "NULL", "0.5", "1");
    usage_row(ago(std::chrono::hours(1)), "a", "'  '", "0.25", "1");
    usage_row(ago(std::chrono::hours(1)), "a", "'USD'", "1.0", "1");
    auto r = call("get_token_usage_summary_cmd");
    ASSERT_TRUE(r.ok());
    // NULL, blank and "USD" are three groups, each reported under "USD"; nothing is merged.
    EXPECT_EQ(r.data()["currency_costs"],
              app::Json::parse(R"([{"currency":"USD","total_cost":1.0},{"currency":"USD","total_cost":0.5},)"
                               R"({"currency":"USD","total_cost":0.25}])"));
}

TEST(Favorites, AddListAndRemove) {
    // Shanghai is eight hours ahead of UTC, so a created_at taken from local time would show a
    // different hour. tzset makes the C library pick up the changed variable.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    app::Json req = {{"session_id", "s1"},
                     {"character_id", "vexalo"},
                     {"message_role", "assistant"},
                     {"message_content", "hi"},
                     {"message_timestamp", "t"}};
    auto a = call("add_favorite_cmd", {{"req", req}});
    auto b = call("add_favorite_cmd", {{"req", req}});
    ASSERT_TRUE(a.ok() && b.ok()) << a.body;
    std::regex id("^fav_[0-9a-f]{32}$");
    EXPECT_TRUE(std::regex_match(a.data()["id"].get<std::string>(), id));
    EXPECT_NE(a.data()["id"], b.data()["id"]);
    EXPECT_EQ(a.data()["note"], "");
    // Whole-second UTC without a zone, whatever the local zone.
    std::time_t now = std::time(nullptr);
    // The expected hour comes from gmtime_r, which ignores TZ. In "YYYY-MM-DD HH:MM:SS" the hour
    // is the two characters at offset 11.
    std::tm tm{};
    gmtime_r(&now, &tm);
    char hour[8];
    std::strftime(hour, sizeof hour, "%H", &tm);
    std::string created = a.data()["created_at"];
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)"))) << created;
    EXPECT_EQ(created.substr(11, 2), hour);
    unsetenv("TZ");
    tzset();

    req["character_id"] = "";
    req["note"] = nullptr;
    ASSERT_TRUE(call("add_favorite_cmd", {{"req", req}}).ok());
    EXPECT_EQ(call("list_favorites_cmd").data().size(), 3u);
    // An empty characterId is a real filter that matches the empty id: it finds one favorite,
    // where no filter finds three.
    EXPECT_EQ(call("list_favorites_cmd", {{"characterId", ""}}).data().size(), 1u);
    EXPECT_EQ(call("list_favorites_cmd", {{"characterId", "vexalo"}, {"limit", 0}}).data().size(), 1u);
    EXPECT_EQ(call("list_favorites_cmd", {{"offset", 2}}).data().size(), 1u);

    EXPECT_EQ(call("remove_favorite_cmd", {{"favoriteId", a.data()["id"]}}).body,
              R"({"ok":true,"data":null,"error":null})");
    // Removing an unknown id succeeds and deletes nothing, so the list goes from three to two
    // through the first removal alone.
    EXPECT_TRUE(call("remove_favorite_cmd", {{"favoriteId", "fav_unknown"}}).ok());
    EXPECT_EQ(call("list_favorites_cmd").data().size(), 2u);

    // The reader refuses a missing field before anything is stored.
    auto missing = call("add_favorite_cmd", {{"req", {{"session_id", "s"}}}});
    EXPECT_FALSE(missing.resolved);
    EXPECT_NE(missing.body.find("character_id"), std::string::npos);
}

TEST(AppEvents, ListingIsBoundedNewestFirstAndLenient) {
    // The recursive query writes 1200 events one second apart: row 75 gets 00:01:15 and row 1200
    // gets 00:20:00. Time order and insertion order agree, so m1200 is the newest by either.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
        "INSERT INTO app_events (created_at, level, category, source, message) "
        "SELECT printf('2030-01-01T00:%02d:%02d+00:00', i / 60, i % 60), 'info', 'c', 's', 'm' || i FROM n");
    auto capped = call("list_app_events_cmd", {{"limit", 5000}});
    ASSERT_TRUE(capped.ok());
    // 5000 is cut to 1000 rows, no limit means 100, and 0 is raised to 1.
    ASSERT_EQ(capped.data().size(), 1000u);
    EXPECT_EQ(capped.data()[0]["message"], "m1200");
    EXPECT_EQ(call("list_app_events_cmd").data().size(), 100u);
    EXPECT_EQ(call("list_app_events_cmd", {{"limit", 0}}).data().size(), 1u);

    // A NULL level (only possible when the column was declared without NOT NULL).
    exec(
        "DROP TABLE app_events; CREATE TABLE app_events (id INTEGER PRIMARY KEY, created_at TEXT, level "
        "TEXT, "
        "category TEXT, source TEXT, message TEXT, detail TEXT, session_id TEXT);"
        "INSERT INTO app_events (created_at, level, category, source, message) VALUES ('x', NULL, 'c', 's', "
        "'m')");
    auto lenient = call("list_app_events_cmd", {{"category", "c"}});
    ASSERT_TRUE(lenient.ok()) << lenient.body;
    ASSERT_EQ(lenient.data().size(), 1u);
    // A NULL level is read as an empty string so that one odd row cannot fail the whole listing,
    // while a NULL detail stays null.
    EXPECT_EQ(lenient.data()[0]["level"], "");
    EXPECT_TRUE(lenient.data()[0]["detail"].is_null());
    // An empty level still filters, and the NULL row does not match it: in SQL, NULL = '' is not
    // true. Dropping the filter would return one row.
    EXPECT_EQ(call("list_app_events_cmd", {{"level", ""}}).data().size(), 0u);
}

TEST(RemoteChatLog, PagesCountsAndPruning) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(stats::record_remote_chat_log(
                        i == 2 ? "dingtalk" : "feishu", "incoming", "c", std::nullopt, std::nullopt,
                        std::nullopt, "p" + std::to_string(i), "ok", std::nullopt, std::nullopt, std::nullopt)
                        .ok());
    // Equal timestamps leave the id as the tie-breaker for the order, and the old date puts the
    // three rows behind the 14-day cutoff used later.
    exec("UPDATE remote_chat_logs SET created_at = '2020-01-01T00:00:00+00:00'");
    // Asking for zero still returns one item, while total counts both matching rows rather than
    // the page.
    auto page = stats::list_remote_chat_logs_page("feishu", 0, 0);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->total, 2u);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].content_preview, "p1");  // equal times: newest id first
    // A position far past the end gives an empty page, not an error, and total still reports all
    // three rows.
    auto past_end = stats::list_remote_chat_logs_page(std::nullopt, 900, UINT64_MAX);
    ASSERT_TRUE(past_end.ok());
    EXPECT_TRUE(past_end->items.empty());
    EXPECT_EQ(past_end->total, 3u);

    ASSERT_TRUE(stats::record_remote_chat_log("feishu", "outgoing", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, "ok", std::nullopt, std::nullopt,
                                              std::nullopt)
                    .ok());
    // The calls build on each other: 14 days removes the three rows from 2020, 0 days removes the
    // row just written, and clearing the empty table then reports 0.
    EXPECT_EQ(*stats::cleanup_old_remote_chat_logs(14), 3u);
    EXPECT_EQ(*stats::cleanup_old_remote_chat_logs(0), 1u);
    EXPECT_EQ(*stats::clear_remote_chat_logs(), 0u);
    // UINT32_MAX days is over eleven million years, so the cutoff has to be computed without
    // overflow or failure.
    EXPECT_EQ(*stats::cleanup_old_app_events(UINT32_MAX), 0u);
}

TEST(DatabaseStats, MissingTableCountsZeroAndStorageNeedsNoDatabase) {
    ASSERT_TRUE(stats::record_remote_chat_log("feishu", "x", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, "ok", std::nullopt, std::nullopt,
                                              std::nullopt)
                    .ok());
    exec("DROP TABLE app_events");
    auto r = call("get_database_stats_cmd");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["schema_version"], 6);
    EXPECT_EQ(r.data()["app_events"], 0);
    EXPECT_EQ(r.data()["remote_chat_logs"], 1);
    EXPECT_GT(r.data()["db_size_bytes"].get<long>(), 0);

    // The database cannot be opened: statistics fail, storage info still answers.
    stats::release_runtime_connection();
    // The connection is released first because an open one could keep using the deleted file. A
    // plain file then takes the place of the stat folder, so the database folder cannot be
    // created.
    std::filesystem::remove_all(testing_rig::vexalo_root() / "work");
    testing_rig::write_file(testing_rig::vexalo_root() / "work" / "stat", "not a folder");
    EXPECT_FALSE(call("get_database_stats_cmd").ok());
    auto storage = call("get_token_stat_storage_cmd");
    ASSERT_TRUE(storage.ok());
    EXPECT_EQ(storage.data()["db_path"],
              (testing_rig::vexalo_root() / "work" / "stat" / "usage.sqlite3").string());
    EXPECT_EQ(storage.data()["stat_dir"], (testing_rig::vexalo_root() / "work" / "stat").string());
}
